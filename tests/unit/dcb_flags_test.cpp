// The flags open_port (and an RFC 2217 link's own DCB) sets on the device:
// binary mode, DTR and RTS raised, every flow-control, error-character,
// null-stripping and abort-on-error flag clear; what the driver reported
// for parity checking, the reserved bits and every field but the flags is
// kept. Set field by field, so that the bit-fields' layout does not matter.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/serial.h"

namespace {

DCB filled(unsigned char byte) {
    DCB dcb;
    std::memset(&dcb, byte, sizeof dcb);
    return dcb;
}

TEST(DcbFlags, SetsTheRelayFlagsAndKeepsTheRest) {
    for (const unsigned char byte : {0x00, 0xFF, 0x5A, 0xA5}) {
        SCOPED_TRACE(static_cast<int>(byte));
        const DCB before = filled(byte);
        DCB dcb = before;
        set_binary_raised_no_flow(dcb);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
        const DWORD cleared[] = {dcb.fOutxCtsFlow,      dcb.fOutxDsrFlow, dcb.fDsrSensitivity,
                                 dcb.fTXContinueOnXoff, dcb.fOutX,        dcb.fInX,
                                 dcb.fErrorChar,        dcb.fNull,        dcb.fAbortOnError};
        for (const DWORD flag : cleared) EXPECT_EQ(flag, 0u);
        // Kept as the driver reported them.
        EXPECT_EQ(dcb.fParity, before.fParity);
        EXPECT_EQ(dcb.fDummy2, before.fDummy2);
        EXPECT_EQ(dcb.DCBlength, before.DCBlength);
        EXPECT_EQ(dcb.BaudRate, before.BaudRate);
        EXPECT_EQ(dcb.wReserved, before.wReserved);
        EXPECT_EQ(dcb.XonLim, before.XonLim);
        EXPECT_EQ(dcb.XoffLim, before.XoffLim);
        EXPECT_EQ(dcb.ByteSize, before.ByteSize);
        EXPECT_EQ(dcb.Parity, before.Parity);
        EXPECT_EQ(dcb.StopBits, before.StopBits);
        EXPECT_EQ(dcb.XonChar, before.XonChar);
        EXPECT_EQ(dcb.XoffChar, before.XoffChar);
        EXPECT_EQ(dcb.ErrorChar, before.ErrorChar);
        EXPECT_EQ(dcb.EofChar, before.EofChar);
        EXPECT_EQ(dcb.EvtChar, before.EvtChar);
        EXPECT_EQ(dcb.wReserved1, before.wReserved1);
    }
}

}  // namespace
