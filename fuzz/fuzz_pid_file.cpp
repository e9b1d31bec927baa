// Pid files are read back after a crash; whatever a stale or tampered file holds, reading it
// must only ever yield a pid that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "service/src/system/pid_file.hpp"

using corvale::service::parse_pid;
using corvale::service::parse_pid_file;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvale::fuzz::as_text(data, size);
    const auto file = parse_pid_file(text);
    if (!file.readable) {
        FUZZ_CHECK(!file.pid);
        return 0;
    }
    FUZZ_CHECK(file.pid == parse_pid(text));
    if (file.pid) {
        FUZZ_CHECK(parse_pid(std::to_string(*file.pid)) == file.pid);
        // Only digits, a "+" and white space can spell a pid.
        for (char c : text) {
            FUZZ_CHECK((c >= '0' && c <= '9') || c == '+' || c == ' ' || (c >= '\t' && c <= '\r'));
        }
    }
    return 0;
}
