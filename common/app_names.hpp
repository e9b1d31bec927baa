// Program names as a user types them for split tunnelling, and the match of a running process
// against them: the same reading for the proxies' routing rules and the daemon's own following.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvale::apps {

// Trimmed, cut to the part after the last "/" or "\", empty and overlong names dropped, repeats
// (ASCII letters compared without case) dropped; the rest in order, spelled as typed.
std::vector<std::string> normalize(const std::vector<std::string>& typed);

// A process matches a name when its program's path ends in a separator and the name, or when
// its kernel name (comm) is the name, ASCII letters compared without case.
class Matcher {
  public:
    explicit Matcher(const std::vector<std::string>& typed);
    bool empty() const { return names_.empty(); }
    bool matches(std::string_view comm, std::string_view exe_path) const;

  private:
    bool has(std::string_view name) const;
    std::unordered_set<std::string> names_;  // lower-cased
};

}  // namespace corvale::apps
