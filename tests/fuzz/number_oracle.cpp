// The model's reading of a parameter's number, by the C library's own
// strtoll (leading white space, a sign, decimal digits up to the first other
// byte), clamped to the 32-bit range: an oracle that shares no code with the
// console's. Kept apart from the product headers, which cannot meet <cstdlib>.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

int c_library_number(std::string_view text) {
    std::array<char, 2048> copy{};
    const std::size_t n = std::min(text.size(), copy.size() - 1);
    if (n > 0) std::memcpy(copy.data(), text.data(), n);  // a NUL in the text ends the number, as any other byte does
    const long long v = std::strtoll(copy.data(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}
