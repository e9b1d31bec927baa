/*
 * Runs a matcher built from a list of app names against pairs of kernel name and program path, and
 * checks that a list without a usable entry matches nothing.
 */
#include "common/app_names.hpp"

#include <gtest/gtest.h>

namespace corvale::apps {
namespace {

TEST(AppMatcher, MatchesTheProgramFileOrTheKernelName) {
    // Entries are trimmed, cut to what follows the last separator and compared without case, so
    // the first counts as firefox. The shortened kernel name a-name-longer- is no match by itself:
    // the file name in the path decides.
    const Matcher m({" /usr/bin/Firefox ", "steam", "app+x", "a-name-longer-than-comm"});
    struct Case {
        std::string_view comm, exe;
        bool want;
    } cases[] = {
        {"firefox", "/usr/lib/firefox/firefox", true},
        {"Web Content", "/usr/lib/firefox/firefox", true},  // a renamed child of the program
        {"FIREFOX", "/usr/bin/python3.11", true},           // a script run by its interpreter
        {"steam", "", true},
        {"bash", "/home/u/bin/STEAM", true},
        {"bash", "C:\\games\\steam", true},  // either separator, as the proxies' rule reads it
        {"bash", "/opt/app+x", true},
        {"a-name-longer-", "/opt/a-name-longer-than-comm", true},
        {"a-name-longer-", "/opt/a-name-longer-than-com", false},
        {"bash", "/usr/bin/firefox-esr", false},
        {"bash", "/usr/bin/xfirefox", false},
        {"bash", "firefox", false},  // no separator before it
        {"bash", "/usr/bin/firefox (deleted)", false},
        {"firefox ", "/bin/bash", false},
        {"", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.matches(c.comm, c.exe), c.want) << c.comm << " " << c.exe;
}

TEST(AppMatcher, NothingMatchesAnEmptyList) {
    // A blank, a path that ends in its separator and a 300-character name each leave no entry.
    const Matcher m({" ", "/usr/bin/", std::string(300, 'a')});
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.matches("", ""));
    EXPECT_FALSE(m.matches("bin", "/usr/bin/"));
}

}  // namespace
}  // namespace corvale::apps
