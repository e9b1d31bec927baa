// A request may carry a document of up to a mebibyte: a hundred thousand keys in one object. The
// proxy screens must stay linear in that, and still find a repeated key among them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/src/screens/proxy_screen.hpp"

namespace corvale::service {
namespace {

TEST(ProxyScreenScale, ObjectWithManyKeys) {
    std::string keys;
    for (int i = 0; i < 100000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
    const std::string distinct = "{\"dns\":{" + keys + "\"last\":0}}";
    const std::string repeated = "{\"dns\":{" + keys + "\"K7\":0}}";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(singbox_document_error(distinct), "sing-box config field not allowed: dns.k0");
    EXPECT_EQ(singbox_document_error(repeated), "sing-box config contains duplicate key 'K7'");
    EXPECT_EQ(read_xray_document(distinct).error, "Xray config field not allowed: dns");
    EXPECT_EQ(read_xray_document(repeated).error, "xray config contains duplicate key 'K7'");
    // Linear work is well under a second here even with sanitizers; the quadratic scan took
    // minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace corvale::service
