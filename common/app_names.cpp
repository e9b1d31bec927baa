/*
 * Reduces typed program names to their last path component and keeps them lower-cased in a set,
 * against which a process's kernel name and the separator-started suffixes of its path are looked
 * up.
 */
#include "common/app_names.hpp"

#include "common/text.hpp"

namespace corvale::apps {

std::vector<std::string> normalize(const std::vector<std::string>& typed) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& app : typed) {
        std::string_view name = text::trim_white_space(app);
        if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
            name.remove_prefix(slash + 1);
        name = text::trim_white_space(name);
        // The second trim can leave nothing: "/opt/app/" has an empty part after its last slash.
        // The longest name kept is 255 bytes.
        if (name.empty() || name.size() >= 256) continue;
        // The lower-cased copy serves only to spot repeats, so "Firefox" then "firefox" keeps just
        // "Firefox".
        if (!seen.insert(text::to_lower_ascii(name)).second) continue;
        out.emplace_back(name);
    }
    return out;
}

Matcher::Matcher(const std::vector<std::string>& typed) {
    for (const auto& name : normalize(typed)) names_.insert(text::to_lower_ascii(name));
}

bool Matcher::has(std::string_view name) const {
    return !name.empty() && names_.contains(text::to_lower_ascii(name));
}

bool Matcher::matches(std::string_view comm, std::string_view exe_path) const {
    if (names_.empty()) return false;
    if (has(comm)) return true;
    // Every suffix that follows a separator, as a path pattern anchored at a separator reads it.
    for (std::size_t i = 0; i < exe_path.size(); ++i) {
        // For "/opt/x/app" this tries "opt/x/app", "x/app" and "app".
        if ((exe_path[i] == '/' || exe_path[i] == '\\') && has(exe_path.substr(i + 1))) return true;
    }
    return false;
}

}  // namespace corvale::apps
