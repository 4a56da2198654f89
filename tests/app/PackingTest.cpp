// Packing: datagrams that end where a line or a sentence ends, or after a quiet gap, whatever the reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/bridge/Packing.h"

namespace {
// The expected sizes below are worked out from this number, such as 5001 - 2 * 2047 = 907;
// changing it means reworking them.
constexpr std::size_t kLimit = 2047;

struct Sent {
    std::vector<std::string> datagrams;
    // The returned function keeps a pointer to this object, so the object must stay in place while
    // the function is in use. Each datagram is copied with its length, so zero bytes would be kept
    // too.
    TPacker::Emit Emit()
    {
        return [this](const unsigned char* b, std::size_t n) { datagrams.emplace_back(reinterpret_cast<const char*>(b), n); };
    }
};

// One call stands for one read from the device; the tests vary where the reads end by cutting the
// same bytes differently.
void Take(TPacker& packer, const std::string& bytes, Sent& sent)
{
    packer.Take(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sent.Emit());
}

const std::vector<std::string> kSentences = {
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
    "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n",
};

std::string All()
{
    std::string all;
    for (const auto& s : kSentences)
        all += s;
    return all;
}
}  // namespace

TEST(Packing, ByLineEachDatagramIsAWholeSentenceWhereverTheReadsEnd)
{
    const std::string all = All();
    // Every split into two reads, and every byte a read of its own.
    for (std::size_t at = 0; at <= all.size(); ++at) {
        SCOPED_TRACE(at);
        TPacker packer({TPacking::Mode::Line, 0}, kLimit);
        Sent sent;
        Take(packer, all.substr(0, at), sent);
        Take(packer, all.substr(at), sent);
        EXPECT_EQ(sent.datagrams, kSentences);
        EXPECT_EQ(packer.Held(), 0u);
    }
    TPacker packer({TPacking::Mode::Line, 0}, kLimit);
    Sent sent;
    for (char c : all)
        Take(packer, std::string(1, c), sent);
    EXPECT_EQ(sent.datagrams, kSentences);

    // A partial line is held until the line ends, or until it is flushed (stop, device gone).
    Take(packer, "$GPGGA,12", sent);
    EXPECT_EQ(packer.Held(), 9u);
    packer.Flush(sent.Emit());
    EXPECT_EQ(sent.datagrams.back(), "$GPGGA,12");
    EXPECT_EQ(packer.Held(), 0u);
}

// Sizes and held bytes are compared before the flush, which would empty the packer; the joined
// datagrams are compared with the input after it.
TEST(Packing, NoDatagramIsLongerThanTheLimitAndNoByteMovesOrChanges)
{
    struct Case {
        TPacking packing;
        std::vector<std::string> reads;
        std::vector<std::size_t> sizes;  // of the datagrams, before any flush
        std::size_t held;
    };
    const std::string longLine = std::string(5000, 'x') + "\n";
    // In the second case 3000 bytes send 2047 and leave 953; the next read adds 100 and the line
    // end, which makes 1054, and the "z" is held. In the third, 2100 bytes send 2047 and hold 53.
    // By gap a line end means nothing, so "a\nb\n" stays held whole, while by reads each read is
    // sent out at once and nothing is held.
    const std::vector<Case> cases = {
        {{TPacking::Mode::Line, 0}, {longLine}, {2047, 2047, 907}, 0},
        {{TPacking::Mode::Line, 0}, {std::string(3000, 'y'), std::string(100, 'y') + "\nz"}, {2047, 1054}, 1},
        {{TPacking::Mode::Gap, 20}, {std::string(1000, 'a'), std::string(1000, 'b'), std::string(100, 'c')}, {2047}, 53},
        {{TPacking::Mode::Gap, 20}, {std::string(5000, 'd')}, {2047, 2047}, 906},
        {{TPacking::Mode::Gap, 20}, {"a\nb\n"}, {}, 4},
        {{TPacking::Mode::Reads, 0}, {std::string(5000, 'e'), "f\ng"}, {2047, 2047, 906, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PackingText(c.packing) + " " + std::to_string(c.reads.size()));
        TPacker packer(c.packing, kLimit);
        Sent sent;
        std::string in;
        for (const auto& r : c.reads) {
            Take(packer, r, sent);
            in += r;
        }
        std::vector<std::size_t> sizes;
        for (const auto& d : sent.datagrams)
            sizes.push_back(d.size());
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(packer.Held(), c.held);
        packer.Flush(sent.Emit());
        std::string out;
        for (const auto& d : sent.datagrams) {
            EXPECT_LE(d.size(), kLimit);
            out += d;
        }
        // Joined together the datagrams must give the input again, which shows a lost, doubled or
        // swapped byte that sizes alone could miss.
        EXPECT_EQ(out, in);
    }
}

TEST(Packing, TheOptionTakesLineOrAGapInMilliseconds)
{
    struct Case {
        const char* text;
        bool ok;
        TPacking packing;
    };
    // Names are matched with their case, and a gap is a whole number from 1 to 60000: both limits'
    // neighbours, 0 and 60001, are refused.
    const Case cases[] = {
        {"line", true, {TPacking::Mode::Line, 0}},  {"gap=20", true, {TPacking::Mode::Gap, 20}},
        {"nmea", true, {TPacking::Mode::Nmea, 0}},  {"NMEA", false, {}},
        {"gap=60000", true, {TPacking::Mode::Gap, 60000}}, {"gap=0", false, {}},
        {"gap=60001", false, {}}, {"gap=", false, {}}, {"gap=2x", false, {}}, {"Line", false, {}}, {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TPacking packing;
        std::string problem;
        EXPECT_EQ(ParsePacking(c.text, packing, problem), c.ok);
        if (c.ok) {
            EXPECT_EQ(packing, c.packing);
            // The text made from the parsed value must be the text it came from, so the two
            // functions have to be changed together.
            EXPECT_EQ(PackingText(packing), c.text);
        } else {
            EXPECT_NE(problem.find("expected line, nmea, or gap=MS"), std::string::npos);
        }
    }
}

TEST(Packing, ByNmeaEachSentenceIsADatagramAndTheBytesBetweenAnotherWhereverTheReadsEnd)
{
    const std::string ais = "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C\n";  // LF alone ends it too
    // The list is both the expected result and, joined, the input. A line end outside a sentence
    // does not end a datagram: "\r\n\xff" stays one piece until the next sentence starts. The list
    // ends with a sentence because trailing bytes of another kind would still be held, and the
    // check wants nothing held.
    const std::vector<std::string> datagrams = {"\x01noise", kSentences[0], "\r\n\xff", ais, kSentences[1]};
    std::string all;
    for (const auto& d : datagrams)
        all += d;
    const auto check = [&](TPacker& packer, Sent& sent) {
        EXPECT_EQ(sent.datagrams, datagrams);
        EXPECT_EQ(packer.BadChecksums(), 0u);
        EXPECT_EQ(packer.Held(), 0u);
    };
    // The cuts also fall inside the bytes between sentences, which must be held over the read and
    // still go out as one datagram.
    for (std::size_t at = 0; at <= all.size(); ++at) {
        SCOPED_TRACE(at);
        TPacker packer({TPacking::Mode::Nmea, 0}, kLimit);
        Sent sent;
        Take(packer, all.substr(0, at), sent);
        Take(packer, all.substr(at), sent);
        check(packer, sent);
    }
    TPacker packer({TPacking::Mode::Nmea, 0}, kLimit);
    Sent sent;
    for (char c : all)
        Take(packer, std::string(1, c), sent);
    check(packer, sent);
}

TEST(Packing, ByNmeaABadOrMissingChecksumIsSentAndCountedAndTheLimitHolds)
{
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> datagrams;  // after a flush at the end
        std::uint64_t bad;
    };
    const std::string longBody = std::string(3000, 'a');  // an even count of one byte: XOR 00
    const std::string between = std::string(5000, 'x');
    // The checksum is the XOR of the bytes between the start sign and the "*", in two hex digits.
    // For "GPRMC,123519,A" it is 07; for the first case it is 27, so the 28 written there counts
    // as bad. A sentence cut short by the next start sign is counted, but one cut off by a flush
    // is not. The over-long one has 3006 bytes and goes out as 2047 and 959, its checksum worked
    // out across the cut.
    const std::vector<Case> cases = {
        {"wrong", {"$GPGGA,123519,4807.038,N*28\r\n"}, {"$GPGGA,123519,4807.038,N*28\r\n"}, 1},
        {"lower case hex", {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a\r\n"},
         {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6a\r\n"}, 0},
        {"missing", {"$GPRMC,123519,A\r\n", "$GPRMC,123519,A*\r\n", "$GPRMC,123519,A*0\r\n"},
         {"$GPRMC,123519,A\r\n", "$GPRMC,123519,A*\r\n", "$GPRMC,123519,A*0\r\n"}, 3},
        {"a digit too many or bytes after it", {"$GPRMC,123519,A*077\r\n$GPRMC,123519,A*07 \r\n$GPRMC,123519,A*07\r \n"},
         {"$GPRMC,123519,A*077\r\n", "$GPRMC,123519,A*07 \r\n", "$GPRMC,123519,A*07\r \n"}, 3},
        {"cut short by the next", {"$GPGGA,12", "$GPRMC,123519,A*07\r\n"}, {"$GPGGA,12", "$GPRMC,123519,A*07\r\n"}, 1},
        {"over-long, cut at the limit", {"$" + longBody + "*00\r\n"},
         {"$" + longBody.substr(0, 2046), longBody.substr(2046) + "*00\r\n"}, 0},
        {"a long run between sentences", {between + "$GPRMC,123519,A*07\n"},
         {between.substr(0, 2047), between.substr(0, 2047), between.substr(0, 906), "$GPRMC,123519,A*07\n"}, 0},
        {"a partial sentence flushed, not counted", {"$GPRMC,123519,A*07\r\n$GPGSV,2"},
         {"$GPRMC,123519,A*07\r\n", "$GPGSV,2"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPacker packer({TPacking::Mode::Nmea, 0}, kLimit);
        Sent sent;
        for (const auto& r : c.reads)
            Take(packer, r, sent);
        // Sends what is still held, such as the partial sentence in the last case, so that the
        // expected lists can be complete.
        packer.Flush(sent.Emit());
        EXPECT_EQ(sent.datagrams, c.datagrams);
        EXPECT_EQ(packer.BadChecksums(), c.bad);
        // After a flush the next sentence starts afresh.
        Take(packer, "$GPRMC,123519,A*07\r\n", sent);
        EXPECT_EQ(sent.datagrams.back(), "$GPRMC,123519,A*07\r\n");
        // The count is a running total: the flush does not reset it, and the good sentence just
        // taken must not add to it.
        EXPECT_EQ(packer.BadChecksums(), c.bad);
    }
}
