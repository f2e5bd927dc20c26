// A line changed one setting at a time, as a remote RFC 2217 client
// changes it: every sequence ends in the line asked for, however it passes
// through a framing no driver takes on the way.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "line_settings.h"
#include "serial/line.h"

namespace {

// The Windows codes.
constexpr std::uint8_t none = 0, odd = 1, even = 2, one = 0, one5 = 1, two = 2;

struct Ask {
    LineSetting which;
    std::uint32_t value;
    LineStep step;
};

struct SequenceCase {
    const char* what;
    SerialLine start;  // what the device runs on
    std::vector<Ask> asks;
    SerialLine device;  // what it runs on at the end: each apply puts all of `asked` on it
};

constexpr SerialLine n81{9600, 8, none, one};
constexpr SerialLine n82{9600, 8, none, two};
constexpr SerialLine n515{9600, 5, none, one5};

std::string describe(const SerialLine& l) {
    return std::to_string(l.speed) + " " + std::to_string(l.data) + "/" + std::to_string(l.parity) + "/" +
           std::to_string(l.stop);
}

TEST(LineRequest, SequencesOfSingleChangesEndInTheLineAskedFor) {
    using S = LineSetting;
    using St = LineStep;
    const SequenceCase cases[] = {
        {"each change taken as it comes",
         n81,
         {{S::speed, 115200, St::apply},
          {S::data, 7, St::apply},
          {S::parity, even, St::apply},
          {S::stop, two, St::apply}},
         {115200, 7, even, two}},
        {"5 data bits and 2 stop bits on the way to 8N2",
         n81,
         {{S::data, 5, St::apply}, {S::stop, two, St::hold}, {S::data, 8, St::apply}},
         n82},
        {"8N2 to 5 data bits with 1.5 stop bits", n82, {{S::data, 5, St::hold}, {S::stop, one5, St::apply}}, n515},
        {"5N1.5 to 8N2, stop bits first", n515, {{S::stop, two, St::hold}, {S::data, 8, St::apply}}, n82},
        {"5N1.5 to 8N1, data bits first", n515, {{S::data, 8, St::hold}, {S::stop, one, St::apply}}, n81},
        {"held changes and a speed: the speed waits with them",
         n82,
         {{S::data, 5, St::hold}, {S::speed, 19200, St::hold}, {S::parity, odd, St::hold}, {S::stop, one5, St::apply}},
         {19200, 5, odd, one5}},
        {"back out of a held framing", n82, {{S::data, 5, St::hold}, {S::data, 6, St::apply}}, {9600, 6, none, two}},
        {"a held framing that is never completed leaves the device as it was", n81, {{S::stop, one5, St::hold}}, n81},
        {"values that are no setting change nothing",
         n81,
         {{S::data, 4, St::refused},
          {S::data, 9, St::refused},
          {S::parity, 5, St::refused},
          {S::stop, 3, St::refused},
          {S::speed, 0, St::refused},
          {S::speed, 0x80000000u, St::refused}},
         n81},
        {"a refused value amid held ones",
         n82,
         {{S::data, 5, St::hold}, {S::stop, 7, St::refused}, {S::stop, one5, St::apply}},
         n515},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        SerialLine asked = c.start;
        SerialLine device = c.start;
        for (const Ask& a : c.asks) {
            const LineStep step = ask_line_setting(asked, a.which, a.value);
            EXPECT_EQ(step, a.step) << "setting " << static_cast<int>(a.which) << " = " << a.value;
            if (step == LineStep::apply) device = asked;
        }
        EXPECT_EQ(describe(device), describe(c.device));
        // After an apply, what the client asked for is what the device runs on.
        if (c.asks.back().step == LineStep::apply) {
            EXPECT_EQ(describe(asked), describe(c.device));
        }
    }
}

// The framings held back are exactly those the layer's SetCommState refuses,
// as Windows' serial driver refuses them: a held framing never reaches the
// device, and every other one does.
TEST(LineRequest, HeldFramingsAreThoseSetCommStateRefuses) {
    for (unsigned data = 4; data <= 9; ++data)
        for (unsigned parity = 0; parity <= 5; ++parity)
            for (unsigned stop = 0; stop <= 3; ++stop) {
                winapi::DCB dcb;
                std::memset(&dcb, 0, sizeof dcb);
                dcb.BaudRate = 9600;
                dcb.fBinary = 1;
                dcb.ByteSize = static_cast<winapi::BYTE>(data);
                dcb.Parity = static_cast<winapi::BYTE>(parity);
                dcb.StopBits = static_cast<winapi::BYTE>(stop);
                winapi::detail::LineTermios line;
                const bool set = winapi::detail::apply_dcb(dcb, line) == winapi::ERROR_SUCCESS;
                EXPECT_EQ(framing_taken(static_cast<std::uint8_t>(data), static_cast<std::uint8_t>(parity),
                                        static_cast<std::uint8_t>(stop)),
                          set)
                    << data << "/" << parity << "/" << stop;
            }
}

}  // namespace
