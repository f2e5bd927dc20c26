// The Windows command line of a service's binary path, split by the Windows
// rules and written back in the syntax systemd parses, so that ExecStart=
// names exactly the same program and arguments (service_command_line.h).
#include "service_command_line.h"

#include <cstdio>
#include <cstring>

namespace winapi::detail {

// One pass from left to right, with separate rules for the program and the arguments: in the
// program a backslash is an ordinary character. The line must not be null, and a blank one gives
// an empty vector, so check before taking the first word.
std::vector<std::string> split_command_line(const char* line) {
    std::vector<std::string> words;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const char* p = line;
    while (blank(*p)) ++p;
    if (*p == '\0') return words;
    std::string program;
    if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') program += *p++;
        // No blank is needed after the closing quote: "a b"c gives the program a b and the
        // argument c.
        if (*p == '"') ++p;
    } else {
        while (*p != '\0' && !blank(*p)) program += *p++;
    }
    words.push_back(program);
    for (;;) {
        while (blank(*p)) ++p;
        if (*p == '\0') break;
        std::string word;
        // Starts afresh for each word, but may flip in mid-word: x" "y is one word, and "" alone
        // is still pushed, as an empty argument.
        bool quoted = false;
        while (*p != '\0' && (quoted || !blank(*p))) {
            if (*p == '\\') {
                std::size_t n = 0;
                while (*p == '\\') {
                    ++n;
                    ++p;
                }
                if (*p == '"') {
                    word.append(n / 2, '\\');
                    // Three backslashes and a quote add one backslash and a literal quote. After
                    // two, one is added and the quote stays unread, so the next turn takes it as a
                    // delimiter.
                    if (n % 2 == 1) {
                        word += '"';
                        ++p;
                    }
                } else {
                    word.append(n, '\\');
                }
            } else if (*p == '"') {
                if (quoted && p[1] == '"') {
                    word += '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                word += *p++;
            }
        }
        words.push_back(word);
    }
    return words;
}

bool runnable_program(const std::string& program) {
    for (const char ch : program) {
        // Where char is signed, bytes of UTF-8 names would be negative without this cast and be
        // refused as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') return false;
    }
    return true;
}

// Appends without a separator, so the caller puts the blanks between words.
void append_exec_word(std::string& out, const std::string& word, bool program) {
    static const char bare[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+,:=@-";
    // The empty test comes first: it guards word[0] and sends an empty word to the quoted form,
    // where it remains visible as "".
    const bool plain = !word.empty() && word.find_first_not_of(bare) == std::string::npos &&
                       !(program && std::strchr("@-:+!", word[0]) != nullptr);
    if (plain) {
        out += word;
        return;
    }
    out += '"';
    for (const char ch : word) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '%': out += "%%"; break;
        case '$': out += program ? "$" : "$$"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// A control character is found only on the way, when the text before it is already in out: after
// false, discard out.
bool append_description(std::string& out, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\\') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == '%') out += "%%";
        else out += *p;
    }
    return true;
}

}  // namespace winapi::detail
