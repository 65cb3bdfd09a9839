// The token transport: wire format, the retry rule (counted on a fake clock), the SG_IO request
// and outcome on both sides of the ioctl, the sysfs walk, and discovery through the stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sg_io.h"
#include "skf.h"
#include "ukey_fixture.h"
#include "ukey_transport.h"

using namespace pelko;
using ukeytest::hex;

// The padding is 1 to 4 bytes, each holding the padding's length. A request already a multiple of
// 4 still gains a full four: 8 becomes 12 with 04040404. The case of 2044 fills the 2048-byte
// buffer exactly, and ukeyPadRequest writes in place, so the buffer needs that room behind the
// request.
TEST(UkeyWire, RequestPaddingCarriesItsOwnLength) {
    struct Case {
        size_t n;
        std::string tail;
    } cases[] = {{5, "030303"}, {6, "0202"}, {7, "01"}, {8, "04040404"}, {2043, "01"}, {2044, "04040404"}};
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(2048, 0xEE);
        size_t padded = ukeyPadRequest(buf.data(), c.n);
        EXPECT_EQ(padded % 4, 0u) << c.n;
        EXPECT_EQ(padded, c.n + c.tail.size() / 2) << c.n;
        EXPECT_EQ(hex(buf.data() + c.n, padded - c.n), c.tail) << c.n;
    }
}

// Bytes 6 and 7 hold the body length, high byte first; the body starts at byte 8 and its last byte
// tells how much padding to take off. Length 4 with padding 2 leaves an answer of 2, and padding 4
// leaves a valid empty answer. Lengths of 0, of 3 and of 2041, and a padding count of 5, are
// refused.
TEST(UkeyWire, ReplyLengthAndPaddingAreChecked) {
    struct Case {
        size_t l;
        uint8_t q;
        uint32_t rc;
        size_t answer;
    } cases[] = {{3, 1, UKEY_ERR_DEVICE, 0},  {4, 2, 0, 2},   {4, 4, 0, 0},          {4, 5, UKEY_ERR_DEVICE, 0},
                 {2040, 4, 0, 2036},          {2041, 1, UKEY_ERR_DEVICE, 0}, {0, 0, UKEY_ERR_DEVICE, 0}};
    for (const auto &c : cases) {
        std::vector<uint8_t> reply(2048, 0);
        reply[6] = uint8_t(c.l >> 8);
        reply[7] = uint8_t(c.l);
        // The bound keeps the test's own write inside the buffer: length 2040 puts the padding
        // byte at index 2047, the last one, while 2041 would reach index 2048.
        if (c.l >= 1 && c.l <= 2040) reply[8 + c.l - 1] = c.q;
        size_t answer = 99;
        EXPECT_EQ(ukeyParseReply(reply.data(), &answer), c.rc) << c.l;
        if (c.rc == 0) {
            EXPECT_EQ(answer, c.answer) << c.l;
        }
    }
}

namespace {

// A send and a receive that fail with given errors a number of times on a clock that moves
// 1 s per look; nothing sleeps.
struct FakeExchange {
    // A positive count fails that many first calls, after which calls succeed; a negative count
    // makes every call fail.
    int sendFailures = 0, receiveFailures = 0;
    int sendError = ETIMEDOUT, receiveError = ETIMEDOUT;
    int sends = 0, receives = 0, pauses = 0;
    uint64_t now = 0;
    // The callbacks capture this, so the fake must outlive the returned ExchangeIo. Counters and
    // clock are never reset, which is why a test that needs fresh counts makes a new fake.
    ExchangeIo io() {
        ExchangeIo io;
        io.send = [this](int *e) {
            ++sends;
            if (sendFailures < 0 || sends <= sendFailures) {
                *e = sendError;
                return false;
            }
            return true;
        };
        io.receive = [this](int *e) {
            ++receives;
            if (receiveFailures < 0 || receives <= receiveFailures) {
                *e = receiveError;
                return false;
            }
            return true;
        };
        // The clock advances before it returns, so the first look reads 1000 and elapsed time
        // depends only on how often the code under test looks.
        io.nowMs = [this] { return now += 1000; };
        io.pause = [this] { ++pauses; };
        return io;
    }
};

}  // namespace

TEST(UkeyRetry, SendTimeOutsAreRetriedForSixtySecondsThenReportedWithTheError) {
    FakeExchange fx;
    fx.sendFailures = -1;
    EXPECT_EQ(ukeyRunExchange(fx.io()), UKEY_ERR_SEND_BASE + uint32_t(ETIMEDOUT));
    // One look at the start, then one per failure: the look after 61 s ends it.
    EXPECT_EQ(fx.sends, 61);
    // The start reads 1000 and failure k reads (k + 1) * 1000, so failure 60 is exactly 60 s in
    // and is still retried. Failure 61 gives up without pausing, which leaves one pause fewer than
    // sends.
    EXPECT_EQ(fx.pauses, 60);
    EXPECT_EQ(fx.receives, 0);
}

// Three failed sends and a good one make 4; two failed receives and a good one make 3. The send
// count staying at 4 shows that a failed receive repeats only the receive, not the request, and
// the 5 pauses are one per failure across both phases.
TEST(UkeyRetry, GeneralFailuresAreRetriedAndAnEventualSuccessCounts) {
    FakeExchange fx;
    fx.sendFailures = 3;
    fx.sendError = EIO;
    fx.receiveFailures = 2;
    EXPECT_EQ(ukeyRunExchange(fx.io()), 0u);
    EXPECT_EQ(fx.sends, 4);
    EXPECT_EQ(fx.receives, 3);
    EXPECT_EQ(fx.pauses, 5);
}

// Only time-outs and EIO are worth repeating in these tests; ENODEV and EACCES stop after a single
// call. The result is the plain device error, without the errno that a send time-out adds to its
// base code.
TEST(UkeyRetry, OtherErrorsEndAtOnce) {
    FakeExchange send;
    send.sendFailures = -1;
    send.sendError = ENODEV;
    EXPECT_EQ(ukeyRunExchange(send.io()), UKEY_ERR_DEVICE);
    EXPECT_EQ(send.sends, 1);
    FakeExchange receive;
    receive.receiveFailures = -1;
    receive.receiveError = EACCES;
    EXPECT_EQ(ukeyRunExchange(receive.io()), UKEY_ERR_DEVICE);
    EXPECT_EQ(receive.receives, 1);
}

// The send succeeds at once, so the whole 60 s allowance is spent on receiving and the count
// matches the 61 of the send case. The code is fixed here, with no errno added.
TEST(UkeyRetry, AReceiveThatNeverComesIsAReplyTimeOut) {
    FakeExchange fx;
    fx.receiveFailures = -1;
    EXPECT_EQ(ukeyRunExchange(fx.io()), UKEY_ERR_RECEIVE_TIMEOUT);
    EXPECT_EQ(fx.receives, 61);
}

// The header keeps pointers to the command, data and sense buffers rather than copies, so all
// three must outlive the ioctl. buildHeader takes no sense size and announces 32 bytes, so a
// caller must supply at least that many. Time-outs are in milliseconds, as sg_io_hdr_t defines
// them.
TEST(SgPort, HeaderCarriesCdbDirectionLengthAndTimeOut) {
    uint8_t cdb[9] = {0xFE, 0x04, 0, 0, 1, 0, 0, 0, 2};
    uint8_t data[1024], sense[32];
    sg_io_hdr_t hdr;
    sg::buildHeader(&hdr, cdb, 9, port::Direction::FromDevice, data, 1024, 10000000, sense);
    EXPECT_EQ(hdr.interface_id, 'S');
    EXPECT_EQ(hdr.cmd_len, 9);
    EXPECT_EQ(hdr.cmdp, cdb);
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(hdr.dxfer_len, 1024u);
    EXPECT_EQ(hdr.dxferp, data);
    EXPECT_EQ(hdr.timeout, 10000000u);
    EXPECT_EQ(hdr.mx_sb_len, 32);
    EXPECT_EQ(hdr.sbp, sense);
    // The same header is filled again, so the direction and time-out left by the first call must
    // be overwritten.
    sg::buildHeader(&hdr, cdb, 2, port::Direction::ToDevice, data, 8, 60000, sense);
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(hdr.timeout, 60000u);
}

// The first two arguments are the ioctl's result and its errno. A failed ioctl passes its errno
// through, while a successful ioctl can still carry a failure in the header. Those become
// ETIMEDOUT or EIO, the two causes the exchange loop retries.
TEST(SgPort, OutcomesMapToTheRetryableCausesAndKeepTheSense) {
    sg_io_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    uint8_t sense[32] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20};
    port::RequestStatus st;
    EXPECT_TRUE(sg::requestOutcome(0, 0, hdr, sense, &st));
    EXPECT_FALSE(sg::requestOutcome(-1, ENODEV, hdr, sense, &st));
    EXPECT_EQ(st.error, ENODEV);
    hdr.host_status = 0x03;  // DID_TIME_OUT
    EXPECT_FALSE(sg::requestOutcome(0, 0, hdr, sense, &st));
    EXPECT_EQ(st.error, ETIMEDOUT);
    hdr.host_status = 0x07;  // DID_ERROR
    EXPECT_FALSE(sg::requestOutcome(0, 0, hdr, sense, &st));
    EXPECT_EQ(st.error, EIO);
    // The host status is cleared so that the next failure comes from the device's own status and
    // sense alone.
    hdr.host_status = 0;
    hdr.status = 0x02;  // CHECK CONDITION
    hdr.driver_status = 0x08;  // DRIVER_SENSE
    hdr.sb_len_wr = 18;
    EXPECT_FALSE(sg::requestOutcome(0, 0, hdr, sense, &st));
    EXPECT_EQ(st.error, EIO);
    ASSERT_TRUE(st.haveSense);
    EXPECT_EQ(ukeySectorFailure(st), UKEY_ERR_SECTOR_OPCODE);
    // Byte 12 of fixed-format sense is the additional sense code. Changing only this byte from
    // 0x20 to 0x24 turns the refused-opcode result into a general device error, so the sense key
    // alone does not decide.
    st.sense[12] = 0x24;
    EXPECT_EQ(ukeySectorFailure(st), UKEY_ERR_DEVICE);
    port::RequestStatus none;
    EXPECT_EQ(ukeySectorFailure(none), UKEY_ERR_DEVICE);
}

// Each rejected entry breaks one condition: sg0 has another type, sg2 has a device folder but no
// type file, sgx has no number and sda has the wrong prefix. sg10 is created before sg1 yet listed
// after it, so creation order does not show through. A missing root gives an empty list.
TEST(SgPort, SysfsWalkKeepsCdromClassDevicesInNumberOrder) {
    ukeytest::SimDir tree;
    auto add = [&](const std::string &name, const char *type) {
        std::filesystem::create_directories(tree.path() + "/" + name + "/device");
        if (type) ukeytest::writeFile(tree.path() + "/" + name + "/device/type", type);
    };
    add("sg0", "0\n");
    add("sg10", "5\n");
    add("sg2", nullptr);
    add("sg1", "5\n");
    add("sgx", "5\n");
    add("sda", "5\n");
    auto list = sg::listCdromInterfaces(tree.path(), "/dev");
    EXPECT_EQ(list, (std::vector<std::string>{"/dev/sg1", "/dev/sg10"}));
    EXPECT_TRUE(sg::listCdromInterfaces(tree.path() + "/missing", "/dev").empty());
}

class Discovery : public ::testing::Test {
protected:
    std::vector<std::string> enumerate() {
        char names[6656] = {};
        uint32_t len = sizeof names, count = 0;
        EXPECT_EQ(ukeyEnumDevices(names, &len, &count), 0u);
        // Names are packed one after another, each of 6 characters plus a NUL, and one more NUL
        // closes the list. Two tokens need 2 * 7 + 1 = 15 bytes, and an empty list still needs 1;
        // the loop below stops at that closing NUL.
        EXPECT_EQ(len, 7 * count + 1);
        std::vector<std::string> out;
        for (const char *p = names; *p; p += strlen(p) + 1) out.push_back(p);
        return out;
    }
    int32_t slotOf(const std::string &name) {
        int32_t n = 0;
        char16_t path[260];
        if (ukeyFindDevice(name.c_str(), &n, path) != 0) return -1;
        return n;
    }
    std::string pathOf(const std::string &name) {
        char16_t path[260] = {};
        // The slot pointer may be null when only the path is wanted. An unknown name yields an
        // empty string.
        if (ukeyFindDevice(name.c_str(), nullptr, path) != 0) return {};
        return utf16ToUtf8(path);
    }
    ukeytest::SimDir sim_;
    ukeytest::TokenSpec plain_{"S", "", 0, 64};
};

// Each refused token differs from the accepted one in a single respect: the product, the vendor,
// or a folder name starting with a dot.
TEST_F(Discovery, OnlyUsbkeyWqoDevicesAreTokens) {
    sim_.addToken("a", plain_);
    ukeytest::TokenSpec other = plain_;
    other.extraJson = "\"product\": \"OTHER DISK\"";
    sim_.addToken("b", other);
    ukeytest::TokenSpec vendor = plain_;
    vendor.extraJson = "\"vendor\": \"USBDISK \"";
    sim_.addToken("c", vendor);
    sim_.addToken(".hidden", plain_);
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"RARA01"}));
    EXPECT_EQ(pathOf("RARA01"), sim_.path() + "/a");
}

// A name follows its slot, not its position in the list. Removing "a" frees slot 1 without
// renaming "b", and the next new token, "c", takes slot 1 and so becomes RARA01. The enumeration
// between removal and addition lets discovery see the slot as free.
TEST_F(Discovery, NamesStayWhileATokenStaysAndFreedSlotsAreReused) {
    sim_.addToken("a", plain_);
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"RARA01"}));
    sim_.addToken("b", plain_);
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"RARA01", "RARA02"}));
    sim_.removeToken("a");
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"RARA02"}));
    sim_.addToken("c", plain_);
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"RARA01", "RARA02"}));
    EXPECT_EQ(pathOf("RARA01"), sim_.path() + "/c");
    EXPECT_EQ(pathOf("RARA02"), sim_.path() + "/b");
    // The table is shared: another process reads the same names from it.
    UkeyDeviceEntry table[kUkeyTableEntries];
    ASSERT_EQ(ukeyReadSharedTable(table), 0u);
    EXPECT_EQ(std::string(table[0].name), "RARA01");
    // Slots count from 1 while table entries count from 0; a slot of 0 marks an entry not in use.
    EXPECT_EQ(table[0].slot, 1u);
    EXPECT_EQ(std::string(table[1].name), "RARA02");
    EXPECT_EQ(table[2].slot, 0u);
}

TEST_F(Discovery, AScanHoldsAtMostTwentySixTokens) {
    for (int i = 0; i < 28; ++i) sim_.addToken("t" + std::string(i < 10 ? "0" : "") + std::to_string(i), plain_);
    auto names = enumerate();
    ASSERT_EQ(names.size(), 26u);
    EXPECT_EQ(names.back(), "RARA26");
}

TEST_F(Discovery, APathThatDoesNotFitAnEntryIsIgnored) {
    // The separator takes one unit, so the directory, "/" and this name total 260, which leaves no
    // room for the terminator in a 260-unit path. The ignored token uses up no slot, so "ok" still
    // becomes RARA01.
    std::string longName(259 - sim_.path().size(), 'x');  // path of 260 units
    sim_.addToken(longName, plain_);
    sim_.addToken("ok", plain_);
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"RARA01"}));
    EXPECT_EQ(pathOf("RARA01"), sim_.path() + "/ok");
}

TEST_F(Discovery, LengthQueryAndShortBuffer) {
    sim_.addToken("a", plain_);
    sim_.addToken("b", plain_);
    uint32_t len = 0, count = 0;
    EXPECT_EQ(ukeyEnumDevices(nullptr, &len, &count), 0u);
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(count, 2u);
    // One byte less than the 15 needed. The call fails but still stores the required length, so
    // the caller can allocate and retry.
    char small[14];
    len = sizeof small;
    EXPECT_EQ(ukeyEnumDevices(small, &len, &count), UKEY_ERR_BUFFER);
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(ukeyEnumDevices(small, nullptr, &count), UKEY_ERR_PARAM);
}

TEST_F(Discovery, TransmitPadsTheRequestAndRefusesWhatCannotBeSent) {
    sim_.addToken("a", plain_);
    enumerate();
    UkeyTransportNode *t = nullptr;
    ASSERT_EQ(ukeyOpenDevice("RARA01", &t), 0u);
    const uint8_t capacity[5] = {0x80, 0xE3, 0x00, 0x00, 0x06};
    uint8_t answer[2048];
    uint32_t len = sizeof answer;
    ASSERT_EQ(ukeyTransmit(t, capacity, 5, answer, &len), 0u);
    EXPECT_EQ(hex(answer, len), "00000080020090" "00");
    auto frames = sim_.frames("a");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, "req");
    // Five request bytes gain three bytes of 03 to reach 8, so the frame shows the padded form,
    // whereas the answer above comes back with its padding removed.
    EXPECT_EQ(frames[0].hex, "80E3000006030303");
    // Length query, short caller buffer, too short and too long requests.
    uint32_t query = 0;
    EXPECT_EQ(ukeyTransmit(t, capacity, 5, nullptr, &query), 0u);
    EXPECT_EQ(query, 8u);
    uint32_t tiny = 4;
    EXPECT_EQ(ukeyTransmit(t, capacity, 5, answer, &tiny), UKEY_ERR_BUFFER);
    EXPECT_EQ(tiny, 8u);
    // Emptying the log first lets the check below prove that neither refused request reached the
    // token.
    sim_.clearFrames("a");
    EXPECT_EQ(ukeyTransmit(t, capacity, 4, answer, &len), UKEY_ERR_SHORT_REQUEST);
    // With 3 bytes of padding this would come to exactly 2048, yet it is refused: the limit
    // applies to the request's own length.
    std::vector<uint8_t> big(2045, 0x80);
    EXPECT_EQ(ukeyTransmit(t, big.data(), big.size(), answer, &len), UKEY_ERR_PARAM);
    EXPECT_TRUE(sim_.frames("a").empty());
    EXPECT_EQ(ukeyReleaseTransport(t), 0u);
    EXPECT_EQ(ukeyTransmit(t, capacity, 5, answer, &len), UKEY_ERR_NO_TRANSPORT);
}

TEST_F(Discovery, OpeningAnUnknownNameRunsDiscoveryOnceThenRefuses) {
    // The table belongs to the process and may hold names from earlier tests; a scan of the empty
    // directory drops them, so the open below has to discover the token itself.
    EXPECT_TRUE(enumerate().empty());  // this process knows no token now
    sim_.addToken("a", plain_);
    UkeyTransportNode *t = nullptr;
    ASSERT_EQ(ukeyOpenDevice("RARA01", &t), 0u);  // not yet in this process's table
    ukeyReleaseTransport(t);
    EXPECT_EQ(ukeyOpenDevice("RARA02", &t), UKEY_ERR_PARAM);
    EXPECT_EQ(ukeyOpenDevice("XRAR01", &t), UKEY_ERR_PARAM);
}

TEST_F(Discovery, SectorsTravelAndARefusedOpcodeIsRecognised) {
    sim_.addToken("a", plain_);
    ukeytest::TokenSpec refusing = plain_;
    refusing.extraJson = "\"rejectSectorCommands\": true";
    sim_.addToken("b", refusing);
    enumerate();
    UkeyTransportNode *a = nullptr, *b = nullptr;
    ASSERT_EQ(ukeyOpenDevice("RARA01", &a), 0u);
    ASSERT_EQ(ukeyOpenDevice("RARA02", &b), 0u);
    std::vector<uint8_t> out(1024, 0x5A), in(1024, 0);
    EXPECT_EQ(ukeyWriteSectors(a, 3, out.data(), 1024, 512), 0u);
    EXPECT_EQ(ukeyReadSectors(a, 3, in.data(), 1024, 512), 0u);
    EXPECT_EQ(in, out);
    auto frames = sim_.frames("a");
    ASSERT_EQ(frames.size(), 2u);
    // The frame holds the first sector in four bytes and the sector count in two, high byte first:
    // sector 3, and 1024 / 512 = 2 sectors.
    EXPECT_EQ(frames[0].kind + frames[0].hex, "wr000000030002");
    // 1000 bytes is not a whole number of 512-byte sectors, so the call is refused as a bad
    // parameter.
    EXPECT_EQ(ukeyReadSectors(a, 3, in.data(), 1000, 512), UKEY_ERR_PARAM);
    EXPECT_EQ(ukeyReadSectors(a, 127, in.data(), 1024, 512), UKEY_ERR_DEVICE);  // past the end
    EXPECT_EQ(ukeyReadSectors(b, 0, in.data(), 512, 512), UKEY_ERR_SECTOR_OPCODE);
    ukeyReleaseTransport(a);
    ukeyReleaseTransport(b);
}
