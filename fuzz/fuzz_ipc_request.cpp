// The daemon's receive path: frame boundary, strict request decoding; and the client's response
// decoding. A decoded record must survive its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "common/ipc.hpp"
#include "fuzz/check.hpp"

namespace ipc = corvale::ipc;

namespace {

// Takes a request that has already been decoded, encodes it with its header and decodes it again.
// The result has two layers: the outer one fails on an error, the inner one is empty while bytes
// are missing, so both must be tested before the request is read.
void check_request_round_trip(const ipc::ServiceRequest& request) {
    const std::string frame = ipc::encode_frame(ipc::encode_request_body(request));
    auto again = ipc::decode_request(frame);
    FUZZ_CHECK(again.has_value() && again->has_value());
    // The decoder has to use up exactly the frame; a smaller count would leave bytes behind to be
    // taken for the next header.
    FUZZ_CHECK((*again)->consumed == frame.size());
    FUZZ_CHECK((*again)->request == request);
    FUZZ_CHECK(ipc::command_name((*again)->request.command) == ipc::command_name(request.command));
}

// Runs the frame scanner and the full decoder on the same bytes and requires them to agree in
// every outcome: incomplete, too large or complete.
void check_frames(std::string_view buffer) {
    const auto scan = ipc::scan_frame(buffer);
    auto decoded = ipc::decode_request(buffer);
    if (std::holds_alternative<ipc::FrameNeedMore>(scan)) {
        FUZZ_CHECK(decoded.has_value() && !decoded->has_value());
    } else if (const auto* big = std::get_if<ipc::FrameTooLarge>(&scan)) {
        // A size equal to the maximum is still allowed.
        FUZZ_CHECK(big->announced > ipc::kMaxMessageSize);
        FUZZ_CHECK(!decoded.has_value() &&
                   decoded.error() == ipc::message_too_large(big->announced));
    } else {
        const auto& frame = std::get<ipc::FrameComplete>(scan);
        FUZZ_CHECK(frame.consumed == ipc::kHeaderSize + frame.body.size());
        FUZZ_CHECK(frame.consumed <= buffer.size());
        // The body must point into the buffer itself, directly behind the header, so it is valid
        // only as long as the buffer is.
        FUZZ_CHECK(frame.body.data() == buffer.data() + ipc::kHeaderSize);
        auto body = ipc::parse_request(frame.body);
        FUZZ_CHECK(body.has_value() == decoded.has_value());
        if (decoded) {
            FUZZ_CHECK(decoded->has_value() && (*decoded)->consumed == frame.consumed);
            // Reading *body is allowed because the check above ties its success to that of
            // decoded.
            FUZZ_CHECK((*decoded)->request == *body);
            check_request_round_trip(*body);
        } else {
            FUZZ_CHECK(!decoded.error().empty() && decoded.error() == body.error());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = corvale::fuzz::as_text(data, size);
    // The same bytes as a receive buffer (length header first) and as a bare body.
    check_frames(input);

    if (auto request = ipc::parse_request(input)) {
        check_request_round_trip(*request);
    } else {
        FUZZ_CHECK(!request.error().empty());
    }

    if (auto response = ipc::parse_response(input)) {
        auto again = ipc::parse_response(ipc::encode_response_body(*response));
        FUZZ_CHECK(again.has_value() && *again == *response);
    }
    return 0;
}
