// The "--rfc2217 ENTRY" parser (host/host.h): tables of ENTRIES taken, with
// the listener each gives, and of ENTRIES refused, with the result and the
// why text of each; and listeners side by side in the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/host.h"
#include "relay/relay.h"

namespace {

// The Windows codes.
constexpr std::uint8_t none = 0, odd = 1, even = 2, mark = 3, space = 4, one = 0, one5 = 1, two = 2;

// One text stands for every fault in the COMn[:PORT] part. EXPECT_STREQ compares it whole, so a
// change of wording in the parser has to be made here too.
const char* const bad_port_why = "give COMn or COMn:PORT, n from 1 to 16, PORT from 1 to 65535 but not 9600";

// Serves both as the failure message and, through same(), as the comparison. listener(3, 2217)
// gives "COM3:2217 speed 0 console's framing takeover". Without has_framing the data, parity and
// stop values are left out, so differences in them do not count.
std::string describe(const Rfc2217Listener& l) {
    return "COM" + std::to_string(l.com_port) + ":" + std::to_string(l.port) + " speed " + std::to_string(l.speed) +
           (l.has_framing
                ? " framing " + std::to_string(l.data) + "/" + std::to_string(l.parity) + "/" + std::to_string(l.stop)
                : std::string(" console's framing")) +
           (l.refuse ? " refuse" : " takeover");
}

// An entry refused (or taken: result taken, why empty) with the why text said.
struct RefusalCase {
    const char* entry;
    // For BadEntriesAreRefusedWithWhy this is the parser's result; for OneForEachComPortAndTcpPort
    // it is that of add_rfc2217_listener, as each entry there must parse.
    int result;
    const char* why;
};

// The defaults are what an ENTRY of just a COM port and a TCP port gives: speed 0, no framing of
// its own, takeover. A row therefore spells out only what its words change. The braces fill
// Rfc2217Listener by position, so the order here must follow the order of its fields.
Rfc2217Listener listener(int com_port, unsigned short port, std::int32_t speed = 0, bool has_framing = false,
                         std::uint8_t data = 0, std::uint8_t parity = 0, std::uint8_t stop = 0, bool refuse = false) {
    return {com_port, port, speed, has_framing, data, parity, stop, refuse};
}

// A field added to Rfc2217Listener is not compared until describe() prints it.
bool same(const Rfc2217Listener& a, const Rfc2217Listener& b) { return describe(a) == describe(b); }

// Rows sit on the edges of what is taken: TCP ports 1 and 65535, 9601 beside the refused 9600, and
// the highest speed, 2147483647. Where no TCP port is given, 2217 is expected. Leading zeros do
// not change a value: "COM03:02217" is COM3 at 2217, and "0009600" is speed 9600.
TEST(Rfc2217Entry, GoodEntriesGiveTheirListener) {
    struct Case {
        const char* entry;
        Rfc2217Listener want;
    };
    const Case cases[] = {
        {"COM1", listener(1, 2217)},
        {"COM16", listener(16, 2217)},
        {"COM3:4000", listener(3, 4000)},
        {"COM3:1", listener(3, 1)},
        {"COM3:65535", listener(3, 65535)},
        {"COM3:9601", listener(3, 9601)},
        {"COM03:02217", listener(3, 2217)},
        {"COM3,115200", listener(3, 2217, 115200)},
        {"COM3,1", listener(3, 2217, 1)},
        {"COM3,2147483647", listener(3, 2217, 2147483647)},
        {"COM3,0009600", listener(3, 2217, 9600)},
        {"COM3,8N1", listener(3, 2217, 0, true, 8, none, one)},
        {"COM3,7E1", listener(3, 2217, 0, true, 7, even, one)},
        {"COM3,7O2", listener(3, 2217, 0, true, 7, odd, two)},
        {"COM3,8N2", listener(3, 2217, 0, true, 8, none, two)},
        {"COM3,6M1", listener(3, 2217, 0, true, 6, mark, one)},
        {"COM3,5S1.5", listener(3, 2217, 0, true, 5, space, one5)},
        {"COM3,5N1", listener(3, 2217, 0, true, 5, none, one)},
        {"COM3,takeover", listener(3, 2217)},
        {"COM3,refuse", listener(3, 2217, 0, false, 0, 0, 0, true)},
        {"COM3:2300,19200,7E1,refuse", listener(3, 2300, 19200, true, 7, even, one, true)},
        // In any order.
        {"COM4,refuse,8N2,38400", listener(4, 2217, 38400, true, 8, none, two, true)},
        {"COM16:65535,2147483647,5N1.5,takeover", listener(16, 65535, 2147483647, true, 5, none, one5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Filled with values that no row wants, so a field the parser fails to set shows up. For
        // "COM1" it has to bring the speed back to 0 and turn has_framing and refuse off, not
        // merely leave them alone.
        Rfc2217Listener got = listener(99, 99, 99, true, 99, 99, 99, true);
        Rfc2217Why why{};
        // ASSERT, because a listener from an entry that was not taken is not worth comparing. It
        // ends the whole test, so the rows after it are not tried.
        ASSERT_EQ(parse_rfc2217_entry(c.entry, &got, &why), rfc2217_entry_taken) << why.text;
        EXPECT_TRUE(same(got, c.want)) << describe(got) << " instead of " << describe(c.want);
        EXPECT_STREQ(why.text, "");
    }
}

// The kind of refusal depends on how far a word makes sense. "8N3" has no valid stop count and is
// a bad word, while "5N2" reads as a framing and is refused as a combination. "0" is all digits
// and so a bad speed, while "+9600" is a bad word. Length counts beside value: "02217" is taken as
// a port but "002217" is not, and "0009600" is taken as a speed but "00000000009600" is not.
TEST(Rfc2217Entry, BadEntriesAreRefusedWithWhy) {
    // The long word has 52 letters; the why text keeps the first 48 and adds "...". The speed of
    // twenty nines is too large even for 64 bits, so it must be refused without wrapping into
    // range. In the last three rows an entry has two faults, and the one further left decides the
    // result.
    const RefusalCase cases[] = {
        // The COMn[:PORT] part, with the text it always had.
        {"", rfc2217_entry_bad_port, bad_port_why},
        {"COM", rfc2217_entry_bad_port, bad_port_why},
        {"COM0", rfc2217_entry_bad_port, bad_port_why},
        {"COM17", rfc2217_entry_bad_port, bad_port_why},
        {"COMx", rfc2217_entry_bad_port, bad_port_why},
        {"com3", rfc2217_entry_bad_port, bad_port_why},
        {"COM-1", rfc2217_entry_bad_port, bad_port_why},
        {" COM3", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:0", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:65536", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:9600", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:x", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:22 17", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:002217", rfc2217_entry_bad_port, bad_port_why},
        {",8N1", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:,8N1", rfc2217_entry_bad_port, bad_port_why},
        {"COM3:9600,8N1", rfc2217_entry_bad_port, bad_port_why},
        {"COM17,8N1", rfc2217_entry_bad_port, bad_port_why},
        {"COM3 ,8N1", rfc2217_entry_bad_port, bad_port_why},
        // Empty words.
        {"COM3,", rfc2217_entry_empty_word, "a comma with no word after it"},
        {"COM3,,8N1", rfc2217_entry_empty_word, "a comma with no word after it"},
        {"COM3,8N1,", rfc2217_entry_empty_word, "a comma with no word after it"},
        // Words of no kind.
        {"COM3,8X1", rfc2217_entry_bad_word, "8X1 is no speed, framing, takeover or refuse"},
        {"COM3,9N1", rfc2217_entry_bad_word, "9N1 is no speed, framing, takeover or refuse"},
        {"COM3,4N1", rfc2217_entry_bad_word, "4N1 is no speed, framing, takeover or refuse"},
        {"COM3,8N3", rfc2217_entry_bad_word, "8N3 is no speed, framing, takeover or refuse"},
        {"COM3,8N0", rfc2217_entry_bad_word, "8N0 is no speed, framing, takeover or refuse"},
        {"COM3,8N1.0", rfc2217_entry_bad_word, "8N1.0 is no speed, framing, takeover or refuse"},
        {"COM3,8n1", rfc2217_entry_bad_word, "8n1 is no speed, framing, takeover or refuse"},
        {"COM3,8N", rfc2217_entry_bad_word, "8N is no speed, framing, takeover or refuse"},
        {"COM3,8N1 ", rfc2217_entry_bad_word, "8N1  is no speed, framing, takeover or refuse"},
        {"COM3,Takeover", rfc2217_entry_bad_word, "Takeover is no speed, framing, takeover or refuse"},
        {"COM3,refused", rfc2217_entry_bad_word, "refused is no speed, framing, takeover or refuse"},
        {"COM3,+9600", rfc2217_entry_bad_word, "+9600 is no speed, framing, takeover or refuse"},
        {"COM3,-1", rfc2217_entry_bad_word, "-1 is no speed, framing, takeover or refuse"},
        {"COM3,9600.5", rfc2217_entry_bad_word, "9600.5 is no speed, framing, takeover or refuse"},
        {"COM3,0x2580", rfc2217_entry_bad_word, "0x2580 is no speed, framing, takeover or refuse"},
        {"COM3,115200bps", rfc2217_entry_bad_word, "115200bps is no speed, framing, takeover or refuse"},
        {"COM3,COM4", rfc2217_entry_bad_word, "COM4 is no speed, framing, takeover or refuse"},
        {"COM3,:2218", rfc2217_entry_bad_word, ":2218 is no speed, framing, takeover or refuse"},
        // A long word is cut in the why text.
        {"COM3,abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", rfc2217_entry_bad_word,
         "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv... is no speed, framing, takeover or refuse"},
        // Speeds out of range.
        {"COM3,0", rfc2217_entry_bad_speed, "0 is no speed: give 1 to 2147483647 bits per second"},
        {"COM3,2147483648", rfc2217_entry_bad_speed, "2147483648 is no speed: give 1 to 2147483647 bits per second"},
        {"COM3,99999999999999999999", rfc2217_entry_bad_speed,
         "99999999999999999999 is no speed: give 1 to 2147483647 bits per second"},
        {"COM3,00000000009600", rfc2217_entry_bad_speed,
         "00000000009600 is no speed: give 1 to 2147483647 bits per second"},
        // Framings no driver takes.
        {"COM3,5N2", rfc2217_entry_framing_not_taken,
         "5N2 is a framing no serial driver takes (5 data bits with 2 stop bits, 6 to 8 with 1.5)"},
        {"COM3,6E1.5", rfc2217_entry_framing_not_taken,
         "6E1.5 is a framing no serial driver takes (5 data bits with 2 stop bits, 6 to 8 with 1.5)"},
        {"COM3,8N1.5", rfc2217_entry_framing_not_taken,
         "8N1.5 is a framing no serial driver takes (5 data bits with 2 stop bits, 6 to 8 with 1.5)"},
        // Two of a kind, even the same one twice.
        {"COM3,9600,19200", rfc2217_entry_second_speed, "19200 is a second speed: give one at most"},
        {"COM3,9600,8N1,9600", rfc2217_entry_second_speed, "9600 is a second speed: give one at most"},
        {"COM3,8N1,7E1", rfc2217_entry_second_framing, "7E1 is a second framing: give one at most"},
        {"COM3,8N1,8N1", rfc2217_entry_second_framing, "8N1 is a second framing: give one at most"},
        {"COM3,refuse,takeover", rfc2217_entry_second_rule,
         "takeover is a second takeover or refuse: give one at most"},
        {"COM3,takeover,takeover", rfc2217_entry_second_rule,
         "takeover is a second takeover or refuse: give one at most"},
        // The first refusal from the left.
        {"COM3,9600,9600,8X1", rfc2217_entry_second_speed, "9600 is a second speed: give one at most"},
        {"COM3,8X1,9600,9600", rfc2217_entry_bad_word, "8X1 is no speed, framing, takeover or refuse"},
        {"COM0,8X1", rfc2217_entry_bad_port, bad_port_why},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.entry);
        // has_framing is true here so that describe() prints the data, parity and stop values and
        // a change to them is seen as well.
        const Rfc2217Listener before = listener(99, 99, 99, true, 99, 99, 99, true);
        Rfc2217Listener got = before;
        Rfc2217Why why{};
        // EXPECT, so that a wrong result still lets the text and the listener be checked, and the
        // other rows run.
        EXPECT_EQ(parse_rfc2217_entry(c.entry, &got, &why), c.result);
        EXPECT_STREQ(why.text, c.why);
        // In "COM3,9600,9600,8X1" the COM port and one speed are good before the refusal comes.
        // The caller's listener must still be untouched, so nothing may be left in it from an
        // entry that fails later on.
        EXPECT_TRUE(same(got, before)) << "a refused ENTRY changed the listener: " << describe(got);
    }
}

// Each row depends on the table that the rows before it left, so their order matters. "COM5"
// collides through the default port 2217, which COM3 holds. "COM4,8N1" collides on both COM4 and
// 2217, and the COM port is named. "COM5:2219" goes in although the refused "COM3:2219" named the
// same TCP port: a refusal reserves nothing.
TEST(Rfc2217Listeners, OneForEachComPortAndTcpPort) {
    // In order, into one table.
    const RefusalCase cases[] = {
        {"COM3", rfc2217_entry_taken, ""},
        {"COM4:2218,refuse", rfc2217_entry_taken, ""},
        {"COM3:2219", rfc2217_entry_com_port_taken, "COM3 has a listener already"},
        {"COM4,8N1", rfc2217_entry_com_port_taken, "COM4 has a listener already"},
        {"COM5", rfc2217_entry_tcp_port_taken, "TCP port 2217 has a listener already"},
        {"COM5:2218", rfc2217_entry_tcp_port_taken, "TCP port 2218 has a listener already"},
        // Both taken: the COM port is said.
        {"COM3:2218", rfc2217_entry_com_port_taken, "COM3 has a listener already"},
        {"COM5:2219,115200", rfc2217_entry_taken, ""},
    };
    Rfc2217Listener table[rfc2217_listener_max] = {};
    int count = 0;
    // The test's own tally, compared with `count` after each row. It catches both a refused
    // listener that raised the count and a taken one that did not.
    int taken = 0;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.entry);
        Rfc2217Listener l{};
        Rfc2217Why why{};
        // Every row must parse; `c.result` is about adding to the table. A failure here stops the
        // test, as the later rows would meet a table they do not expect.
        ASSERT_EQ(parse_rfc2217_entry(c.entry, &l, &why), rfc2217_entry_taken) << why.text;
        // The same `why` goes through both calls; the parser left it empty, so any text in it now
        // comes from the add.
        EXPECT_EQ(add_rfc2217_listener(l, table, &count, &why), c.result);
        EXPECT_STREQ(why.text, c.why);
        if (c.result == rfc2217_entry_taken) {
            ++taken;
            // A new listener goes in at the end, at the index just below the raised count.
            EXPECT_TRUE(same(table[count - 1], l));
        }
        EXPECT_EQ(count, taken);
    }
    // Looked at again after all rows, so that a refusal which overwrote an earlier entry would
    // show. The three taken rows stand in the order they were added.
    EXPECT_TRUE(same(table[0], listener(3, 2217)));
    EXPECT_TRUE(same(table[1], listener(4, 2218, 0, false, 0, 0, 0, true)));
    EXPECT_TRUE(same(table[2], listener(5, 2219, 115200)));
}

// Fills the table to its limit with COM ports and TCP ports that are all different, then tries one
// listener more.
TEST(Rfc2217Listeners, EveryComPortAtOnce) {
    Rfc2217Listener table[rfc2217_listener_max] = {};
    int count = 0;
    for (int n = 1; n <= 16; ++n) {
        // Runs from "COM1:3001" to "COM16:3016", which keeps clear of both the default 2217 and
        // the refused 9600.
        const std::string entry = "COM" + std::to_string(n) + ":" + std::to_string(3000 + n);
        SCOPED_TRACE(entry);
        Rfc2217Listener l{};
        Rfc2217Why why{};
        ASSERT_EQ(parse_rfc2217_entry(entry.c_str(), &l, &why), rfc2217_entry_taken) << why.text;
        // ASSERT in both steps, since the checks after the loop need a full table.
        ASSERT_EQ(add_rfc2217_listener(l, table, &count, &why), rfc2217_entry_taken) << why.text;
    }
    // Sixteen were added, so this ties rfc2217_listener_max to the number of COM ports. With a
    // smaller limit the table above could not hold one listener for each.
    EXPECT_EQ(count, rfc2217_listener_max);
    // Index 0 holds COM1 at 3001 and index 15 holds COM16 at 3016: the table keeps the order of
    // adding.
    for (int i = 0; i < count; ++i) EXPECT_TRUE(same(table[i], listener(i + 1, static_cast<unsigned short>(3001 + i))));
    // A seventeenth can only be on a COM port already served.
    Rfc2217Listener l{};
    Rfc2217Why why{};
    // TCP port 4000 is free and the entry itself is good, so only the COM port can be the reason
    // for the refusal.
    ASSERT_EQ(parse_rfc2217_entry("COM7:4000", &l, &why), rfc2217_entry_taken);
    // With the table full, the answer must still be that COM7 is taken, and nothing may be written
    // past the last element.
    EXPECT_EQ(add_rfc2217_listener(l, table, &count, &why), rfc2217_entry_com_port_taken);
    EXPECT_STREQ(why.text, "COM7 has a listener already");
    // The refused listener leaves the count at the limit.
    EXPECT_EQ(count, rfc2217_listener_max);
}

}  // namespace
