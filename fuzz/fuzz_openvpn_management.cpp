// What openvpn's management interface sends, read as records: the input is the byte stream,
// cut into lines as the daemon cuts it. A state record always has a known state name and fields
// without commas; a log record's message is the rest of its line; nothing but ">STATE:" lines and
// answers to our own commands is ever read as a state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "service/src/screens/openvpn_records.hpp"

namespace svc = corvale::service;

namespace {

void check_state(const svc::OpenVpnState& s) {
    for (const auto* field :
         {&s.name, &s.description, &s.local_ip, &s.remote_ip, &s.local_address, &s.local_ipv6}) {
        FUZZ_CHECK(field->find(',') == std::string::npos);
    }
    FUZZ_CHECK(!s.name.empty() &&
               s.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos);
    if (s.connected()) FUZZ_CHECK(s.name == "CONNECTED" && s.description == "SUCCESS");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvale::fuzz::as_text(data, size);
    if (auto s = svc::parse_state_record(input)) check_state(*s);
    std::string rest;
    for (const auto& line : svc::split_management_lines(rest, input)) {
        FUZZ_CHECK(line.size() <= svc::kMaxManagementLine);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        auto parsed = svc::parse_management_line(line);
        switch (parsed.kind) {
            case svc::ManagementLine::Kind::State:
                FUZZ_CHECK(line.starts_with(">STATE:") && parsed.state);
                check_state(*parsed.state);
                break;
            case svc::ManagementLine::Kind::Log:
                FUZZ_CHECK(line.starts_with(">LOG:") && parsed.log);
                FUZZ_CHECK(std::string_view(line).find(parsed.log->message) != std::string::npos);
                FUZZ_CHECK(parsed.log->flags.find_first_not_of("IFNWD") == std::string::npos);
                break;
            case svc::ManagementLine::Kind::Reply:
                FUZZ_CHECK(!line.starts_with('>') && !parsed.state && !parsed.log);
                break;
            default:
                FUZZ_CHECK(line.starts_with('>') && !parsed.state && !parsed.log);
        }
    }
    FUZZ_CHECK(rest.size() <= svc::kMaxManagementLine);
    return 0;
}
