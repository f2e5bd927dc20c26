// A service's binary path (a Windows command line) as words, and the words
// as systemd's ExecStart= line: tables of the backslash and quote rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_command_line.h"

namespace {

using winapi::detail::append_description;
using winapi::detail::append_exec_word;
using winapi::detail::runnable_program;
using winapi::detail::split_command_line;
using Words = std::vector<std::string>;

TEST(ServiceCommandLine, SplitByTheWindowsRules) {
    struct Case {
        const char* line;
        Words words;
    };
    const Case cases[] = {
        {"/usr/sbin/ttyhub", {"/usr/sbin/ttyhub"}},
        {"  \t/usr/sbin/ttyhub  ", {"/usr/sbin/ttyhub"}},
        {"", {}},
        {"   ", {}},
        // The program: up to the closing quote, or to the first blank.
        {"\"/opt/my dir/ttyhub\" -x", {"/opt/my dir/ttyhub", "-x"}},
        {"\"/opt/my dir/ttyhub", {"/opt/my dir/ttyhub"}},
        {"/opt/my dir/ttyhub", {"/opt/my", "dir/ttyhub"}},
        // Its backslashes and quotes are not the arguments' rules: taken as they are.
        {"C:\\ttyhub\\ttyhub.exe -d", {"C:\\ttyhub\\ttyhub.exe", "-d"}},
        {"\"/a\\\\\"b c", {"/a\\\\", "b", "c"}},
        // Arguments: blanks (space, tab) separate words outside quotes.
        {"/p a\tb  c", {"/p", "a", "b", "c"}},
        {"/p \"a b\" c", {"/p", "a b", "c"}},
        {"/p a\"b c\"d", {"/p", "ab cd"}},
        {"/p \"\"", {"/p", ""}},
        {"/p \"unterminated x", {"/p", "unterminated x"}},
        // Backslashes not before a quote are literal.
        {"/p a\\b a\\\\b \\", {"/p", "a\\b", "a\\\\b", "\\"}},
        // 2n backslashes before a quote: n backslashes, and the quote delimits.
        {"/p \\\\\"a b\"", {"/p", "\\a b"}},
        {"/p \\\\\\\\\"x\"", {"/p", "\\\\x"}},
        // 2n+1 backslashes before a quote: n backslashes and a literal quote.
        {"/p \\\"a", {"/p", "\"a"}},
        {"/p \\\\\\\"a b", {"/p", "\\\"a", "b"}},
        // Two quotes inside quotes: one literal quote, still quoted.
        {"/p \"a\"\"b c\"", {"/p", "a\"b c"}},
        // Two quotes outside quotes open and close an empty part.
        {"/p a\"\"b", {"/p", "ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_command_line(c.line), c.words);
    }
}

TEST(ServiceCommandLine, ExecStartWords) {
    struct Case {
        const char* word;
        bool program;
        const char* written;
    };
    const Case cases[] = {
        {"/usr/sbin/ttyhub", true, "/usr/sbin/ttyhub"},
        {"-d", false, "-d"},
        {"a=b,c:d@e+f", false, "a=b,c:d@e+f"},
        // Blanks, quotes and backslashes: quoted, with C escapes.
        {"/opt/my dir/ttyhub", true, "\"/opt/my dir/ttyhub\""},
        {"a\"b", false, "\"a\\\"b\""},
        {"a\\b", false, "\"a\\\\b\""},
        {"", false, "\"\""},
        {"a'b", false, "\"a'b\""},
        {"a;b", false, "\"a;b\""},
        // Specifiers expand everywhere; variables only in the arguments.
        {"100%", false, "\"100%%\""},
        {"/opt/%n/ttyhub", true, "\"/opt/%%n/ttyhub\""},
        {"$HOME", false, "\"$$HOME\""},
        {"/opt/$x/ttyhub", true, "\"/opt/$x/ttyhub\""},
        // Control characters as hexadecimal escapes.
        {"a\x01"
         "b\x7f",
         false, "\"a\\x01b\\x7f\""},
        {"a\tb", false, "\"a\\x09b\""},
        // A program may not start with one of systemd's prefixes; an argument may.
        {"-x", true, "\"-x\""},
        {"@x", true, "\"@x\""},
        {":x", true, "\":x\""},
        {"+x", true, "\"+x\""},
        {"@x", false, "@x"},
        {"+x", false, "+x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string out;
        append_exec_word(out, c.word, c.program);
        EXPECT_EQ(out, c.written);
    }
}

TEST(ServiceCommandLine, ProgramsSystemdRuns) {
    EXPECT_TRUE(runnable_program("/usr/sbin/ttyhub"));
    EXPECT_TRUE(runnable_program("/opt/my dir/ttyhub"));
    for (const char* name : {"/a\\b", "/a\"b", "/a'b", "/a\nb", "/a\x7f"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(runnable_program(name));
    }
}

TEST(ServiceCommandLine, Description) {
    struct Case {
        const char* text;
        bool ok;
        const char* written;
    };
    const Case cases[] = {
        {"ttyhub - a serial port server", true, "ttyhub - a serial port server"},
        {"100% \"quoted\" \\ here", true, "100%% \"quoted\" \\ here"},
        {"two\nlines", false, ""},
        {"a tab\there", false, ""},
        {"ends in a backslash\\", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(append_description(out, c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.written);
        }
    }
}

}  // namespace
