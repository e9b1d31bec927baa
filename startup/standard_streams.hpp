// The standard streams' declarations without libstdc++'s stream initialiser.
// Included first by the one file of `corvale` that needs the streams (the command-line parser
// prints through them); see startup/README.md.
#pragma once
#include <version>
#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE < 13 && !defined(_GLIBCXX_IOSTREAM)
// libstdc++ before 13 gives every file that includes <iostream> a stream initialiser, which sets
// up the standard streams and the whole C++ locale at start-up: a third of what `corvale status`
// costs, while only the parser's own messages print through the streams. This declares the
// streams as <iostream> would and claims its include guard, so the initialiser is never emitted;
// run() sets the streams up itself (a std::ios_base::Init) before the parser can print.
// Depends on libstdc++'s guard name and on the streams being plain externs; from libstdc++ 13
// the library initialises them once itself and this does nothing.
#define _GLIBCXX_IOSTREAM 1
#include <istream>
#include <ostream>
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
extern wistream wcin;
extern wostream wcout;
extern wostream wcerr;
extern wostream wclog;
}  // namespace std
#endif
