// The 36 serial control requests: their lengths, validation and results,
// and what reaches the UART and the redirector.
#include "tests/serial/serial_test_support.h"

namespace serialtest {
namespace {

template <typename T>
std::vector<UCHAR> Bytes(const T& value) {
  std::vector<UCHAR> v(sizeof(T));
  std::memcpy(v.data(), &value, sizeof(T));
  return v;
}
std::vector<UCHAR> U32(ULONG v) { return Bytes(v); }

class IoctlTest : public PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    OpenApp();
  }
  ResultRef Run(ULONG code, const std::vector<UCHAR>& in, ULONG out) {
    auto r = app_.Ioctl(code, in.data(), static_cast<ULONG>(in.size()), out);
    EXPECT_TRUE(Wait(r)) << std::hex << code;
    return r;
  }
};

struct Case {
  const char* name;
  ULONG code;
  std::vector<UCHAR> in;
  ULONG out;
  NTSTATUS status;
  ULONG information;
};

TEST_F(IoctlTest, EveryRequestChecksItsLengthsAndAnswers) {
  const SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
  const SERIAL_TIMEOUTS timeouts{0, 0, 0, 0, 0};
  const SERIAL_CHARS chars{0, 0, 0, 0, 0x11, 0x13};
  const SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
  const SERIAL_XOFF_COUNTER xoff{100, 1, 0x13};
  const NTSTATUS OK = STATUS_SUCCESS, SMALL = STATUS_BUFFER_TOO_SMALL, BAD = STATUS_INVALID_PARAMETER;
  const std::vector<Case> cases = {
      {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, U32(19200), 0, OK, 0},
      {"SET_BAUD_RATE short", IOCTL_SERIAL_SET_BAUD_RATE, {1, 2, 3}, 0, SMALL, 0},
      {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{4096, 4096}), 0, OK, 0},
      {"SET_QUEUE_SIZE short", IOCTL_SERIAL_SET_QUEUE_SIZE, U32(1), 0, SMALL, 0},
      {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(line), 0, OK, 0},
      {"SET_LINE_CONTROL short", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0}, 0, SMALL, 0},
      {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, OK, 0},
      {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, OK, 0},
      {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, {'!'}, 0, OK, 0},
      {"IMMEDIATE_CHAR short", IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, SMALL, 0},
      {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, Bytes(timeouts), 0, OK, 0},
      {"SET_TIMEOUTS short", IOCTL_SERIAL_SET_TIMEOUTS, std::vector<UCHAR>(19), 0, SMALL, 0},
      {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, OK, 20},
      {"GET_TIMEOUTS short", IOCTL_SERIAL_GET_TIMEOUTS, {}, 19, SMALL, 0},
      {"SET_DTR", IOCTL_SERIAL_SET_DTR, {}, 0, OK, 0},
      {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, {}, 0, OK, 0},
      {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, {}, 0, OK, 0},
      {"SET_RTS", IOCTL_SERIAL_SET_RTS, {}, 0, OK, 0},
      {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, {}, 0, OK, 0},
      {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, {}, 0, OK, 0},
      {"SET_XON", IOCTL_SERIAL_SET_XON, {}, 0, OK, 0},
      {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, OK, 4},
      {"GET_WAIT_MASK short", IOCTL_SERIAL_GET_WAIT_MASK, {}, 3, SMALL, 0},
      {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, U32(0), 0, OK, 0},
      {"SET_WAIT_MASK short", IOCTL_SERIAL_SET_WAIT_MASK, {0, 0, 0}, 0, SMALL, 0},
      {"WAIT_ON_MASK with mask 0", IOCTL_SERIAL_WAIT_ON_MASK, {}, 4, BAD, 0},
      {"WAIT_ON_MASK short", IOCTL_SERIAL_WAIT_ON_MASK, {}, 3, SMALL, 0},
      {"PURGE", IOCTL_SERIAL_PURGE, U32(0xF), 0, OK, 0},
      {"PURGE short", IOCTL_SERIAL_PURGE, {0}, 0, SMALL, 0},
      {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, OK, 4},
      {"GET_BAUD_RATE short", IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, SMALL, 0},
      {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, OK, 3},
      {"GET_LINE_CONTROL short", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 2, BAD, 0},
      {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, {}, 6, OK, 6},
      {"GET_CHARS short", IOCTL_SERIAL_GET_CHARS, {}, 5, SMALL, 0},
      {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, Bytes(chars), 0, OK, 0},
      {"SET_CHARS short", IOCTL_SERIAL_SET_CHARS, std::vector<UCHAR>(5), 0, SMALL, 0},
      {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, OK, 16},
      {"GET_HANDFLOW short", IOCTL_SERIAL_GET_HANDFLOW, {}, 15, SMALL, 0},
      {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, Bytes(handflow), 0, OK, 0},
      {"SET_HANDFLOW short", IOCTL_SERIAL_SET_HANDFLOW, std::vector<UCHAR>(15), 0, SMALL, 0},
      {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, OK, 4},
      {"GET_MODEMSTATUS short", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, SMALL, 0},
      {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, OK, 20},
      {"GET_COMMSTATUS short", IOCTL_SERIAL_GET_COMMSTATUS, {}, 19, SMALL, 0},
      {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, Bytes(xoff), 0, OK, 0},
      {"XOFF_COUNTER short", IOCTL_SERIAL_XOFF_COUNTER, std::vector<UCHAR>(11), 0, SMALL, 0},
      {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, OK, 64},
      {"GET_PROPERTIES short", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, SMALL, 0},
      {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, {}, 4, BAD, 0},
      {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, OK, 0},
      {"LSRMST_INSERT short", IOCTL_SERIAL_LSRMST_INSERT, {}, 0, SMALL, 0},
      {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, OK, 4},
      {"CONFIG_SIZE short", IOCTL_SERIAL_CONFIG_SIZE, {}, 3, SMALL, 0},
      {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, BAD, 0},
      {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, std::vector<UCHAR>(64), 0, BAD, 0},
      {"GET_STATS", IOCTL_SERIAL_GET_STATS, {}, 24, OK, 24},
      {"GET_STATS short", IOCTL_SERIAL_GET_STATS, {}, 23, SMALL, 0},
      {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, {}, 0, OK, 0},
      {"unknown code", SerialIoctl(37), {}, 0, BAD, 0},
  };
  for (const Case& c : cases) {
    auto r = Run(c.code, c.in, c.out);
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->information, c.information) << c.name;
  }
  // What reached the redirector on the way.
  EXPECT_EQ(redirector_->baud, 19200u);
  EXPECT_EQ(redirector_->FromPort(), std::string("!\x13"));  // the immediate char, the XOFF counter's char
  EXPECT_EQ(redirector_->xonXoff, 1u);
  EXPECT_GE(redirector_->flushTx, 1);
  EXPECT_GE(redirector_->flushRx, 1);
}

TEST_F(IoctlTest, ValuesOutsideTheirRangesAreRefusedAndChangeNothing) {
  struct Check {
    const char* name;
    ULONG code;
    std::vector<UCHAR> in;
    NTSTATUS status;
  };
  auto hf = [](ULONG control, ULONG replace, LONG xon = 0, LONG xoff = 0) {
    return Bytes(SERIAL_HANDFLOW{control, replace, xon, xoff});
  };
  auto lc = [](UCHAR stop, UCHAR parity, UCHAR bits) { return Bytes(SERIAL_LINE_CONTROL{stop, parity, bits}); };
  const NTSTATUS OK = STATUS_SUCCESS, BAD = STATUS_INVALID_PARAMETER;
  const std::vector<Check> checks = {
      {"baud 9", IOCTL_SERIAL_SET_BAUD_RATE, U32(9), BAD},
      {"baud 10", IOCTL_SERIAL_SET_BAUD_RATE, U32(10), OK},
      {"baud 528000", IOCTL_SERIAL_SET_BAUD_RATE, U32(528000), OK},
      {"baud 528001", IOCTL_SERIAL_SET_BAUD_RATE, U32(528001), BAD},
      {"5 bits, 2 stop bits", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BITS_2, NO_PARITY, 5), BAD},
      {"8 bits, 1.5 stop bits", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BITS_1_5, NO_PARITY, 8), BAD},
      {"5 bits, 1.5 stop bits", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BITS_1_5, NO_PARITY, 5), OK},
      {"6 bits, 2 stop bits", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BITS_2, ODD_PARITY, 6), OK},
      {"4 bits", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BIT_1, NO_PARITY, 4), BAD},
      {"9 bits", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BIT_1, NO_PARITY, 9), BAD},
      {"parity 5", IOCTL_SERIAL_SET_LINE_CONTROL, lc(STOP_BIT_1, 5, 8), BAD},
      {"stop bits 3", IOCTL_SERIAL_SET_LINE_CONTROL, lc(3, NO_PARITY, 8), BAD},
      {"wait mask EVENT1", IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_EVENT1), BAD},
      {"wait mask EVENT2", IOCTL_SERIAL_SET_WAIT_MASK, U32(SERIAL_EV_EVENT2), OK},
      {"wait mask 0x2000", IOCTL_SERIAL_SET_WAIT_MASK, U32(0x2000), BAD},
      {"purge 16", IOCTL_SERIAL_PURGE, U32(16), BAD},
      {"purge 15", IOCTL_SERIAL_PURGE, U32(15), OK},
      {"DTR control and handshake", IOCTL_SERIAL_SET_HANDFLOW, hf(3, 0), BAD},
      {"control bit 0x80", IOCTL_SERIAL_SET_HANDFLOW, hf(0x80, 0), BAD},
      {"control bit 0x40000000", IOCTL_SERIAL_SET_HANDFLOW, hf(0x40000000, 0), BAD},
      {"flow bit 0x20", IOCTL_SERIAL_SET_HANDFLOW, hf(0, 0x20), BAD},
      {"negative XonLimit", IOCTL_SERIAL_SET_HANDFLOW, hf(0, 0, -1, 0), BAD},
      {"negative XoffLimit", IOCTL_SERIAL_SET_HANDFLOW, hf(0, 0, 0, -1), BAD},
      {"all valid bits", IOCTL_SERIAL_SET_HANDFLOW, hf(0x80000000 | 0x79, 0x800000DF, 10, 10), OK},
      {"XOFF counter 0", IOCTL_SERIAL_XOFF_COUNTER, Bytes(SERIAL_XOFF_COUNTER{0, 0, 0x13}), BAD},
      {"escape equal to XonChar", IOCTL_SERIAL_LSRMST_INSERT, {0x11}, BAD},
  };
  for (const Check& c : checks) {
    auto r = Run(c.code, c.in, 0);
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  auto handflow = app_.Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
  EXPECT_EQ(handflow.XonLimit, 10);
  EXPECT_EQ(app_.Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 528000u);
  EXPECT_EQ(app_.Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), SERIAL_EV_EVENT2);

  // An escape character excludes the error-character flow and XON/XOFF characters equal to it.
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{1, 0x40, 0, 0}), STATUS_SUCCESS);
  EXPECT_EQ(Run(IOCTL_SERIAL_LSRMST_INSERT, {0xFF}, 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{1, SERIAL_ERROR_CHAR, 0, 0}), BAD);
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_CHARS, SERIAL_CHARS{0, 0, 0, 0, 0x11, 0xFF}), BAD);
  EXPECT_EQ(app_.Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS).XoffChar, 0x13);
}

TEST_F(IoctlTest, LineControlHasItsOwnImageUntilTheApplicationSetsIt) {
  auto line = app_.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(line.WordLength, 7);
  EXPECT_EQ(line.Parity, EVEN_PARITY);
  EXPECT_EQ(line.StopBits, STOP_BIT_1);
  EXPECT_EQ(device_->Uart().DataBits(), 8u);
  EXPECT_EQ(device_->Uart().Parity(), static_cast<ULONG>('N'));

  EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, MARK_PARITY, 7}), STATUS_SUCCESS);
  line = app_.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(line.StopBits, STOP_BIT_1);
  EXPECT_EQ(line.Parity, MARK_PARITY);
  EXPECT_EQ(line.WordLength, 7);
  EXPECT_EQ(redirector_->dataBits, 7u);
  EXPECT_EQ(redirector_->parity, static_cast<ULONG>('M'));
  EXPECT_EQ(redirector_->stop, 1u);

  EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BITS_1_5, SPACE_PARITY, 5}),
            STATUS_SUCCESS);
  line = app_.Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(line.StopBits, STOP_BITS_1_5);
  EXPECT_EQ(redirector_->stop, 2u);
}

TEST_F(IoctlTest, HandflowChoosesOneInputAndOneOutputFlowBit) {
  struct Flow {
    ULONG control, replace, expected;
  };
  const Flow flows[] = {
      {SERIAL_CTS_HANDSHAKE, SERIAL_AUTO_RECEIVE, FLOW_IN_XON | FLOW_CTS},
      {SERIAL_DSR_HANDSHAKE | SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE, FLOW_RTS | FLOW_DSR},
      {SERIAL_DTR_HANDSHAKE, SERIAL_AUTO_TRANSMIT, FLOW_DTR | FLOW_OUT_XON},
      {SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE, SERIAL_AUTO_TRANSMIT, FLOW_CTS},
      {0, 0, 0},
  };
  for (const Flow& f : flows) {
    EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{f.control, f.replace, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(redirector_->flow, f.expected) << f.control << " " << f.replace;
  }
  // Hold reasons name the handshake lines that are low.
  redirector_->Modem(0, LINE_CTS | LINE_DSR);
  clk::Settle();
  EXPECT_EQ(app_.Set(IOCTL_SERIAL_SET_HANDFLOW,
                     SERIAL_HANDFLOW{SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE, 0, 0, 0}),
            STATUS_SUCCESS);
  EXPECT_EQ(app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, 7u);
}

TEST_F(IoctlTest, ModemStatusDeltasAndErrorsAreReportedOnce) {
  redirector_->Modem(0, LINE_CTS);
  clk::Settle();
  EXPECT_EQ(app_.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0x21u);
  EXPECT_EQ(app_.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0x20u);
  redirector_->Modem(LINE_RING | LINE_CD, LINE_RING | LINE_CD);
  EXPECT_EQ(app_.Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0x20u | 0x40 | 0x80 | 0x04 | 0x08);

  redirector_->Errors(CE_RXPARITY | CE_FRAME | CE_TXFULL);
  redirector_->Modem(LINE_BREAK, LINE_BREAK);
  EXPECT_EQ(app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).Errors, 0x12u | SERIAL_ERROR_BREAK);
  EXPECT_EQ(app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).Errors, 0u);
}

TEST_F(IoctlTest, PropertiesAreTheFixedRecord) {
  auto r = Run(IOCTL_SERIAL_GET_PROPERTIES, {}, 64);
  ASSERT_EQ(r->information, 64u);
  const std::vector<UCHAR> expected = {
      64,   0, 2, 0,                  // PacketLength, PacketVersion
      1,    0, 0, 0,                  // ServiceMask
      0,    0, 0, 0,                  // Reserved1
      0,    0, 0, 0,                  // MaxTxQueue
      0,    0, 0, 0,                  // MaxRxQueue
      0,    0, 0, 0x10,               // MaxBaud
      1,    0, 0, 0,                  // ProvSubType
      0xDF, 1, 0, 0,                  // ProvCapabilities
      0x7F, 0, 0, 0,                  // SettableParams
      0xF0, 0x7F, 6, 0,               // SettableBaud
      0xF,  0, 0x07, 0x1F,            // SettableData, SettableStopParity
      0,    0, 0, 0,                  // CurrentTxQueue
      0,    0x10, 0, 0,               // CurrentRxQueue
      0,    0, 0, 0, 0, 0, 0, 0,      // ProvSpec1, ProvSpec2
      0,    0, 0, 0,                  // ProvChar and padding
  };
  EXPECT_EQ(r->output, expected);
}

TEST_F(IoctlTest, APurgeMaskOfZeroMakesEveryPurgeANoOp) {
  app_.Close();
  SetGlobal("PurgeMask", 0);
  OpenApp();
  redirector_->SendToPort("kept");
  clk::Settle();
  EXPECT_EQ(Run(IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR), 0)->status, STATUS_SUCCESS);
  EXPECT_EQ(redirector_->flushRx, 0);
  EXPECT_EQ(app_.Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue, 4u);
}

}  // namespace
}  // namespace serialtest
