// The Stratum client: the pure helpers with made-up instants, a session over a scripted fake
// transport, and the socket layer and a whole session over loopback TCP.
// Test labels: concurrency
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <expected>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consensus/consensus.hpp"
#include "ipc/ipc.hpp"
#include "platform/net.hpp"
#include "shared/counters.hpp"
#include "shared/found_shares.hpp"
#include "shared/job_board.hpp"
#include "shared/output.hpp"
#include "shared/share_queue.hpp"
#include "shared/shared.hpp"
#include "stratum/protocol.hpp"
#include "stratum/stratum.hpp"
#include "support/recording_output.hpp"

namespace {

using namespace std::chrono_literals;
using stratum::Instant;
using stratum::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordingOutput;

// The made-up instants below are offsets from this one. It lies 1000 s after the clock's epoch, so
// it can't be mistaken for a default Instant{}.
const Instant T0 = Instant{} + 1000s;

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(StratumHelpers, Extranonce1) {
  // An empty `bytes` means the value must be refused; otherwise it is the decoded length, half the
  // number of hex digits.
  struct Case {
    Json value;
    std::optional<std::size_t> bytes;
  };
  const Case cases[] = {
      {"0a0B", 2},
      {"", 0},
      {std::string(64, 'a'), 32},
      {std::string(66, 'a'), std::nullopt},  // 33 bytes
      {"0a0", std::nullopt},
      {12, std::nullopt},
      {nullptr, std::nullopt},
  };
  // The cases fix the upper limit at 32 bytes: 64 digits pass and 66 don't. An empty text is valid
  // and gives zero bytes, which is not the same result as a refusal.
  for (const Case& c : cases) {
    const auto got = stratum::parse_extranonce1(c.value);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.value.dump();
    if (got) {
      EXPECT_EQ(got->size(), *c.bytes);
    }
  }
  // The loop compares lengths only, so this checks the decoded bytes, and that upper and lower
  // case digits may be mixed.
  EXPECT_EQ(stratum::parse_extranonce1(Json("0a0B")), (Bytes{0x0a, 0x0b}));
}

TEST(StratumHelpers, ParseDifficulty) {
  struct Case {
    const char* json;
    std::optional<double> want;
  };
  // The value must be a JSON number strictly above zero. 5e-324 is the smallest positive double,
  // so the lower end is open right down to zero, while 0 itself is refused.
  const Case cases[] = {
      {"1", 1.0},
      {"0.5", 0.5},
      {"1024", 1024.0},
      {"5e-324", 5e-324},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"\"2\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    // Going through parse_line keeps the JSON type the pool used: "\"2\"" arrives as a text and is
    // refused, though its content looks like a number.
    const auto value = stratum::parse_line(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(stratum::parse_difficulty(*value), c.want) << c.json;
  }
}

TEST(StratumHelpers, IdsAndStaleErrors) {
  // integer_id takes a pointer, so that a missing member can be passed as null; the last check
  // below covers that case.
  const auto id = [](const char* json) {
    const Json v = Json::parse(json);
    return stratum::integer_id(&v);
  };
  EXPECT_EQ(id("1"), 1u);
  // The largest 64-bit value must survive exactly, which a detour through a signed integer or a
  // double would not allow.
  EXPECT_EQ(id("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // A number written with a fraction is not an integer id, even when its value is whole.
  EXPECT_EQ(id("1.0"), std::nullopt);
  EXPECT_EQ(id("-1"), std::nullopt);
  EXPECT_EQ(id("\"1\""), std::nullopt);
  EXPECT_EQ(id("null"), std::nullopt);
  EXPECT_EQ(stratum::integer_id(nullptr), std::nullopt);

  const auto stale = [](const char* json) {
    const Json v = Json::parse(json);
    return stratum::is_stale(&v);
  };
  // The delimiter j is needed because the text itself contains `)"`, which would end a plain raw
  // string early.
  EXPECT_TRUE(stale(R"j([21,"Job not found (=stale)",null])j"));
  // The code alone decides: a list whose first element is the integer 21. The message may be
  // absent, but 21.0, the text "21" and a bare 21 outside a list don't count.
  EXPECT_TRUE(stale("[21]"));
  EXPECT_FALSE(stale(R"([23,"Low difficulty share",null])"));
  EXPECT_FALSE(stale("[21.0]"));
  EXPECT_FALSE(stale("[]"));
  EXPECT_FALSE(stale("21"));
  EXPECT_FALSE(stale(R"(["21"])"));
  EXPECT_FALSE(stratum::is_stale(nullptr));
}

TEST(StratumHelpers, JsonNestingIsBounded) {
  // Builds balanced brackets, so nested(2) is "[[]]". The text is valid JSON at any depth from 1
  // up, which leaves the depth as the sole reason for a refusal.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit is inclusive: MAX_JSON_DEPTH levels pass and one more fails.
  EXPECT_TRUE(stratum::parse_line(nested(stratum::MAX_JSON_DEPTH)));
  EXPECT_FALSE(stratum::parse_line(nested(stratum::MAX_JSON_DEPTH + 1)));
  // A hostile line of the largest size we take is a clean failure, not a stack overflow.
  EXPECT_FALSE(stratum::parse_line(std::string(65536, '[')));
  // Also 65,536 characters long, but balanced, so it can't be refused merely for being unfinished.
  EXPECT_FALSE(stratum::parse_line(nested(32768)));
  // The limit holds inside a member of an otherwise ordinary message too, not just for a line that
  // begins with brackets.
  EXPECT_FALSE(stratum::parse_line(R"({"id":1,"params":)" + nested(100) + "}"));
  EXPECT_FALSE(stratum::parse_line(""));
  EXPECT_FALSE(stratum::parse_line("not json"));
  // Built as a std::string so that the zero byte and the text after it stay part of the input. A
  // parser that stopped at the zero byte would accept the valid object in front of it.
  EXPECT_FALSE(stratum::parse_line(std::string(R"({"id":1,"result":true})") + '\0' + "junk"));
  EXPECT_TRUE(stratum::parse_line(R"({"id":1,"result":[[["a","b"]],"00",4]})"));
}

TEST(StratumHelpers, RequestTexts) {
  // The texts are compared byte for byte, so the order of the keys, the lack of spaces and the
  // closing line feed all matter here.
  EXPECT_EQ(stratum::subscribe_message("kyv-miner/2.4.0"),
            "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"kyv-miner/2.4.0\"]}\n");
  EXPECT_EQ(stratum::suggest_difficulty_message(0.0001),
            "{\"id\":3,\"method\":\"mining.suggest_difficulty\",\"params\":[0.0001]}\n");
  // The argument is a double, so a whole number is written as 2.0.
  EXPECT_EQ(stratum::suggest_difficulty_message(2),
            "{\"id\":3,\"method\":\"mining.suggest_difficulty\",\"params\":[2.0]}\n");
  // JSON has no way to write a NaN, so null takes its place and the line stays valid JSON.
  EXPECT_EQ(stratum::suggest_difficulty_message(std::nan("")),
            "{\"id\":3,\"method\":\"mining.suggest_difficulty\",\"params\":[null]}\n");
  EXPECT_EQ(
      stratum::authorize_message("kyv1\"q\\.rig", "x"),
      "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"kyv1\\\"q\\\\.rig\",\"x\"]}\n");
  // Chosen to need escaping and padding: the line feed in the job id must become \n, or it would
  // split the request in two, and the small bytes and the nonce 1 must keep their leading zeros
  // ("00ab0c", "00000001").
  shared::FoundShare share;
  share.job_id = "j\n1";
  share.extranonce2 = {0x00, 0xab, 0x0c};
  share.ntime = 0x5f5e1000;
  share.nonce = 1;
  EXPECT_EQ(stratum::submit_message(100, "u", share),
            "{\"id\":100,\"method\":\"mining.submit\",\"params\":[\"u\",\"j\\n1\",\"00ab0c\","
            "\"5f5e1000\",\"00000001\"]}\n");
  // The rate goes out as an integer: 1234.5 rounds up to 1235.
  EXPECT_EQ(stratum::hashrate_message(1234.5, "u"),
            "{\"id\":4,\"method\":\"mining.hashrate\",\"params\":[1235,\"u\"]}\n");
}

TEST(StratumHelpers, HashrateRounding) {
  struct Case {
    double rate;
    std::uint64_t want;
  };
  // Halves round up, so 2.5 gives 3 where rounding to even would give 2. Negative rates and NaN
  // become 0. 0x1p64 is the first double past the 64-bit range and is clamped, since converting
  // such a value directly is undefined in C++; 0x1p63 still fits and converts exactly.
  const Case cases[] = {
      {0.0, 0},
      {0.49, 0},
      {0.5, 1},
      {2.5, 3},
      {1234.4, 1234},
      {-3.0, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
      {0x1p64, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
      {0x1p63, 1ull << 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stratum::rate_to_integer(c.rate), c.want) << c.rate;
  }
}

TEST(StratumHelpers, PlainDecimal) {
  // A whole number gets no ".0" here, unlike in the suggest_difficulty request, and 0.0001 is not
  // written with an exponent.
  EXPECT_EQ(stratum::plain_decimal(1), "1");
  EXPECT_EQ(stratum::plain_decimal(0.5), "0.5");
  EXPECT_EQ(stratum::plain_decimal(1024), "1024");
  EXPECT_EQ(stratum::plain_decimal(0.0001), "0.0001");
}

// ---------------------------------------------------------------------------------------------
// Line framing

// A byte source that hands out scripted chunks, then times out (or reports the close or error
// it was told to).
class ScriptedSource : public stratum::Transport {
 public:
  // The bytes still to be read. One read takes bytes from the front chunk only, so the chunk
  // borders decide how the input is split. An empty chunk would be returned as 0 bytes and look
  // like a close.
  std::deque<std::string> chunks;
  // Looked at once the chunks have run out, and after read_error, which wins if both are set.
  bool closed = false;
  std::optional<std::string> read_error;
  std::size_t reads = 0;
  // The bytes of the successful sends, joined in order. Tests clear it when they care only about
  // what follows.
  std::string sent;
  // While set, sends fail with this text and record nothing.
  std::optional<std::string> send_error;

  // Chunks come first, then the scripted error, then the close, and otherwise a timeout. A test
  // can therefore queue data and an ending together, and the data is still delivered before the
  // ending.
  std::expected<std::size_t, platform::net::ReceiveError> receive(std::span<char> buf) override {
    ++reads;
    if (chunks.empty()) {
      if (read_error) {
        return std::unexpected(platform::net::ReceiveError{false, *read_error});
      }
      if (closed) {
        // Zero bytes is how a socket read reports an orderly close by the peer.
        return 0;
      }
      // The true flag marks a timeout, which tells the caller that nothing has come yet and not
      // that the connection failed.
      return std::unexpected(platform::net::ReceiveError{true, {}});
    }
    std::string& c = chunks.front();
    // A chunk larger than the caller's buffer is handed out over several reads; the rest stays at
    // the front.
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    // A used-up chunk goes at once, so that an empty queue means there is nothing left to read.
    if (c.empty()) {
      chunks.pop_front();
    }
    return n;
  }
  std::expected<void, std::string> send_all(std::string_view data) override {
    if (send_error) {
      return std::unexpected(*send_error);
    }
    sent += data;
    return {};
  }
  // Every line sent so far, without line feeds.
  std::vector<std::string> sent_lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == '\n') {
        out.push_back(sent.substr(start, i - start));
        start = i + 1;
      }
    }
    // Text after the last line feed is left out, so a message sent without its line feed would
    // show up here as a missing line.
    return out;
  }
};

using LineResult = std::expected<std::optional<std::string>, std::string>;

TEST(StratumNextLine, FramesLinesAcrossChunks) {
  ScriptedSource src;
  // The first chunk holds four whole lines. Just one carriage return before the line feed is
  // stripped, so "\r\r\n" yields "\r" and "\r\n" yields an empty line. "par" and "tial\n" join
  // across two reads.
  src.chunks = {"a\r\nb\n\r\n\r\r\n", "par", "tial\n", "no end"};
  stratum::LineBuffer pending;
  const std::vector<std::string> want = {"a", "b", "", "\r", "partial"};
  for (const std::string& w : want) {
    const LineResult got = stratum::next_line(src, pending);
    ASSERT_TRUE(got && *got) << w;
    EXPECT_EQ(**got, w);
  }
  // The source has run dry and times out. That is a success without a line, not an error, so the
  // outer result holds and the inner one is empty.
  const LineResult none = stratum::next_line(src, pending);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // timed out: "no end" is kept for later
  EXPECT_EQ(pending.pending(), "no end");
  // The kept "no end" and this chunk form one line, which shows that the timeout lost no bytes.
  src.chunks = {"ing\n"};
  EXPECT_EQ(**stratum::next_line(src, pending), "no ending");
}

TEST(StratumNextLine, EndsOnCloseErrorAndOverlongLines) {
  {
    ScriptedSource src;
    src.closed = true;
    stratum::LineBuffer pending;
    EXPECT_EQ(stratum::next_line(src, pending).error(), "pool closed the connection");
  }
  {
    ScriptedSource src;
    src.read_error = "Connection reset by peer (os error 104)";
    stratum::LineBuffer pending;
    EXPECT_EQ(stratum::next_line(src, pending).error(), "Connection reset by peer (os error 104)");
  }
  {
    // 70,000 bytes in pieces without a line feed: the session ends once more than 65,536
    // bytes are pending, without waiting for the rest.
    ScriptedSource src;
    // Six chunks make 60,000 bytes, still under the limit; it is crossed inside the seventh.
    for (int i = 0; i < 7; ++i) {
      src.chunks.push_back(std::string(10000, 'x'));
    }
    src.chunks.push_back("\n");
    stratum::LineBuffer pending;
    LineResult got;
    // A success without a line means keep reading; an error or a whole line ends the loop.
    do {
      got = stratum::next_line(src, pending);
    } while (got && !*got);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the pool sent a line longer than we accept");
    EXPECT_GT(pending.pending().size(), 65536u);
    EXPECT_EQ(src.chunks.back(), "\n");  // never read
    // Fewer than 70,000 bytes pending shows that reading stopped partway through the seventh chunk
    // and did not take it whole first.
    EXPECT_LT(pending.pending().size(), 70000u);
  }
  {
    // Exactly 65,536 pending bytes still wait for their line feed.
    ScriptedSource src;
    // 8 chunks of 8192 bytes are exactly 65,536. The limit is on exceeding that number, so the
    // line feed that follows still completes the line.
    for (int i = 0; i < 8; ++i) {
      src.chunks.push_back(std::string(8192, 'y'));
    }
    src.chunks.push_back("\n");
    stratum::LineBuffer pending;
    const LineResult got = stratum::next_line(src, pending);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size(), 65536u);
  }
}

// A hostile pool chooses how its bytes are split; framing must cost work in proportion to the
// bytes, not to their square: each byte looked at once for a line feed, moved at most once.
TEST(StratumNextLine, WorkStaysLinearInTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t read_size;
  };
  std::string mixed;
  // Lengths run from 0 to 96 and start again, and every fifth line ends in "\r\n", so line ends
  // fall at many different places within the 7-byte reads.
  for (int i = 0; i < 3000; ++i) {
    mixed += std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    mixed += i % 5 == 0 ? "\r\n" : "\n";
  }
  const std::vector<Case> cases = {
      {"1 MiB of bare line feeds in 8 KiB reads", std::string(1 << 20, '\n'), 8192},
      {"one 65,536-byte line a byte per read", std::string(65536, 'z') + "\n", 1},
      {"lines of many lengths in 7-byte reads", mixed, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    // Works out the expected lines independently with a plain search. The inputs all end in a line
    // feed, so find succeeds on each pass and the loop stops exactly at the end.
    for (std::size_t start = 0; start < c.input.size();) {
      const std::size_t lf = c.input.find('\n', start);
      std::string line = c.input.substr(start, lf - start);
      if (line.ends_with('\r')) {
        line.pop_back();
      }
      want.push_back(std::move(line));
      start = lf + 1;
    }
    ScriptedSource src;
    // A read never crosses a chunk border, so cutting the input into chunks of read_size caps what
    // one read can return.
    for (std::size_t i = 0; i < c.input.size(); i += c.read_size) {
      src.chunks.push_back(c.input.substr(i, c.read_size));
    }
    stratum::LineBuffer pending;
    std::vector<std::string> got;
    for (;;) {
      const LineResult line = stratum::next_line(src, pending);
      ASSERT_TRUE(line) << line.error();
      // No line without an error means the source timed out, which it does only once the chunks
      // have been used up.
      if (!*line) {
        break;
      }
      got.push_back(std::move(**line));
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(pending.pending().empty());
    // The buffer counts its own work, so the bound doesn't depend on timing. In the byte-per-read
    // case, searching the pending bytes afresh after each read would scan about 65,537 * 65,538 /
    // 2, some 2.1 billion bytes, instead of at most 65,537.
    EXPECT_LE(pending.bytes_scanned(), c.input.size());
    EXPECT_LE(pending.bytes_moved(), c.input.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Notify parsing

// 41 bytes of version, input count and previous output, a script of 8 bytes starting with a
// push of the height 100000 (03 a0 86 01).
const std::string COINB1 =
    "01000000"
    "01" +
    std::string(64, '0') + "ffffffff" + "08" + "03a08601";
// 32 bytes in which the four bytes of each word differ, so that a change of byte order within a
// word shows in the result.
const std::string PREVHASH = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string NODE(64, 'b');

// A fresh, valid set of nine parameters for a test to edit. Their places matter, as the tests
// change them by index: 0 job id, 1 previous hash, 2 and 3 the coinbase halves, 4 merkle branch, 5
// version, 6 nbits, 7 ntime, 8 the closing flag.
Json notify_params() {
  return Json::array({"job-7", PREVHASH, COINB1, "ffffffff00000000", Json::array({NODE, NODE}),
                      "20000800", "1d00ffff", "5f5e1000", true});
}

TEST(StratumNotify, BuildsTheJob) {
  const Bytes en1 = {0xde, 0xad};
  const auto job = stratum::parse_notify(notify_params(), en1, 8, 1.0);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "job-7");
  // The bytes are reversed within each 4-byte word while the words keep their places: 00112233
  // becomes 33 22 11 00, then 44556677 becomes 77 66 55 44.
  EXPECT_THAT(std::vector<std::uint8_t>(job->prevhash.begin(), job->prevhash.begin() + 8),
              ElementsAre(0x33, 0x22, 0x11, 0x00, 0x77, 0x66, 0x55, 0x44));
  // 4 + 1 + 32 + 4 bytes up to the script, 1 for its length and 4 for the height push make 46. The
  // script goes on past the end of this half, and parsing must cope with that.
  EXPECT_EQ(job->coinb1.size(), 46u);
  EXPECT_EQ(job->coinb2, (Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}));
  ASSERT_EQ(job->merkle_branch.size(), 2u);
  EXPECT_EQ(job->merkle_branch[0][0], 0xbb);
  // Read from the coinbase: 03 is the length of the push, and a0 86 01 in little-endian order is
  // 0x0186a0, which is 100000.
  EXPECT_EQ(job->height, 100000u);
  EXPECT_EQ(job->version, 0x20000800u);
  EXPECT_EQ(job->nbits, 0x1d00ffffu);
  EXPECT_EQ(job->ntime, 0x5f5e1000u);
  // The algorithm comes from the version field: 0x20000800 selects this one, and 0x20001000
  // further down selects SHA3.
  EXPECT_EQ(job->algo, shared::ALGO_KYVHASH);
  // These two come from the session's subscribe answer and not from the notify message; the job
  // carries them along so that it is complete by itself.
  EXPECT_EQ(job->extranonce1, en1);
  EXPECT_EQ(job->extranonce2_size, 8u);
  EXPECT_EQ(job->share_target, consensus::target_for_difficulty(1.0));

  Json p = notify_params();
  // Twelve characters, but the value is 0x20001000 and fits in 32 bits. What counts is the
  // significant bits, not the length of the text.
  p[5] = "+00020001000";  // a sign and leading zeros are allowed
  // An empty branch is valid: it is what a block holding nothing but the coinbase transaction has.
  p[4] = Json::array();
  const auto sha3 = stratum::parse_notify(p, {}, 4, 0.5);
  ASSERT_TRUE(sha3);
  EXPECT_EQ(sha3->algo, shared::ALGO_SHA3);
  EXPECT_TRUE(sha3->merkle_branch.empty());
  EXPECT_EQ(sha3->share_target, consensus::target_for_difficulty(0.5));
}

TEST(StratumNotify, RejectsBadParameters) {
  // One parameter to replace, by its place in the list, and the unusable value to put there.
  struct Case {
    std::size_t index;
    Json value;
  };
  const Case cases[] = {
      {0, 7},                              // job id must be a text
      {1, PREVHASH.substr(2)},             // 31 bytes
      {1, PREVHASH + "00"},                // 33 bytes
      {2, COINB1 + "0"},                   // odd length
      {3, "zz"},                           // not hexadecimal
      {4, Json::array({NODE, 5})},         // a non-text node
      {4, Json::array({NODE.substr(2)})},  // a 31-byte node
      {4, NODE},                           // branch not a list
      {5, "100000000"},                    // 33 significant bits
      {6, "0x1d00ffff"},
      {7, 1600000000},  // a number, not a text
  };
  for (const Case& c : cases) {
    // Starting from a valid list each time leaves the replaced value as the one reason for the
    // refusal.
    Json p = notify_params();
    p[c.index] = c.value;
    EXPECT_FALSE(stratum::parse_notify(p, {}, 4, 1.0)) << c.index << " " << c.value.dump();
  }
  Json short_params = notify_params();
  // Removing the time leaves eight entries and moves the flag into place 7, so the list is too
  // short and also has the wrong type where the time belongs.
  short_params.erase(7);
  EXPECT_FALSE(stratum::parse_notify(short_params, {}, 4, 1.0));
}

// ---------------------------------------------------------------------------------------------
// Session bookkeeping

TEST(StratumOutstanding, AgesOutAndMeasures) {
  // Remembers when a request was sent, so that its answer gives a round-trip time. Old entries are
  // dropped while a new one is being added, which keeps requests that get no answer from piling
  // up.
  stratum::Outstanding o;
  o.sent(1, T0);
  o.sent(2, T0 + 120s);  // exactly 120 s: entry 1 stays
  EXPECT_EQ(o.size(), 2u);
  o.sent(3, T0 + 120s + 1ns);
  EXPECT_EQ(o.size(), 2u);  // entry 1 went
  EXPECT_EQ(o.answered(1, T0 + 121s), std::nullopt);
  // Request 2 was sent at T0 + 120 s, hence 250 ms. The answer also removes the entry, so the next
  // lookup of 2 finds nothing.
  EXPECT_EQ(o.answered(2, T0 + 120s + 250ms), std::chrono::milliseconds(250));
  EXPECT_EQ(o.answered(2, T0 + 121s), std::nullopt);               // answered once only
  EXPECT_EQ(o.answered(3, T0), stratum::Clock::duration::zero());  // clock went backwards
  EXPECT_EQ(o.size(), 0u);
}

TEST(StratumSubmitIds, CountsOnlyTheFirstAnswerOfASentId) {
  // Holds at most three ids. When a further one comes, the oldest gives way.
  stratum::SubmitIds ids(3);
  ids.sent(100);
  ids.sent(101);
  EXPECT_TRUE(ids.answered(100));
  // The first answer uses the id up, so a repeated answer can't count a share twice.
  EXPECT_FALSE(ids.answered(100));
  EXPECT_FALSE(ids.answered(150));
  ids.sent(102);
  ids.sent(103);
  ids.sent(104);  // over capacity: 101 is forgotten
  EXPECT_FALSE(ids.answered(101));
  EXPECT_TRUE(ids.answered(104));
}

TEST(StratumHashrateReport, ReportsEveryMinuteUntilRefused) {
  stratum::HashrateReport r;
  EXPECT_EQ(r.due(T0 + 3600s, 1000), std::nullopt);  // not armed
  // Arming sets the start of the span: an instant and the hash count at that instant.
  r.arm(T0, 1000);
  EXPECT_EQ(r.due(T0 + 59s + 999ms, 7000), std::nullopt);
  // (7000 - 1000) hashes over 60 s is 100 per second. The report also makes this instant and count
  // the new start.
  EXPECT_EQ(r.due(T0 + 60s, 7000), 100.0);
  EXPECT_EQ(r.due(T0 + 100s, 9000), std::nullopt);  // the span restarted at 60 s
  // The count fell from 7000 to 4000. The answer is 0, where a plain unsigned subtraction would
  // wrap to a huge rate.
  EXPECT_EQ(r.due(T0 + 150s, 4000), 0.0);           // fewer hashes than at the start
  EXPECT_FALSE(r.answer(Json::parse(R"({"id":4,"result":true,"error":null})")));
  EXPECT_TRUE(r.armed());
  // The return value is true just for the answer that switches reporting off, so the caller can
  // announce it once; the second refusal below returns false.
  EXPECT_TRUE(r.answer(Json::parse(R"({"id":4,"result":null,"error":[20,"no",null]})")));
  EXPECT_FALSE(r.answer(Json::parse(R"({"id":4,"result":false})")));  // already off
  EXPECT_FALSE(r.armed());
  // A refusal is final for this object: arming it again has no effect.
  r.arm(T0 + 200s, 0);
  EXPECT_FALSE(r.armed());
  EXPECT_EQ(r.due(T0 + 1000s, 100000), std::nullopt);

  // A false result is a refusal as well, even with no error given.
  stratum::HashrateReport refused_by_false;
  refused_by_false.arm(T0, 0);
  EXPECT_TRUE(refused_by_false.answer(Json::parse(R"({"id":4,"result":false,"error":null})")));
}

TEST(StratumRejectLog, SummarisesRepeatsPerWindow) {
  // Each reason has its own 10 s window. The first rejection prints at once, repeats inside the
  // window are only counted, and due() turns the count into a single line when the window ends.
  stratum::RejectLog log;
  const std::string reason = R"([23,"Low difficulty share",null])";
  EXPECT_EQ(log.reject(reason, T0), "[pool] share rejected: " + reason);
  // 49 repeats, the last at T0 + 4.9 s, so they all fall within the first window.
  for (int i = 1; i < 50; ++i) {
    EXPECT_EQ(log.reject(reason, T0 + i * 100ms), std::nullopt);
  }
  EXPECT_EQ(log.reject("other", T0 + 1s), "[pool] share rejected: other");
  EXPECT_TRUE(log.due(T0 + 9s + 999ms).empty());
  EXPECT_THAT(log.due(T0 + 10s),
              ElementsAre("[pool] share rejected: " + reason + " - 49 more in the last 10 s"));
  // "other" had no repeats: forgotten once its window is over, so it prints at once again.
  EXPECT_TRUE(log.due(T0 + 11s).empty());
  // What remains is the first reason: its summary at T0 + 10 s opened a new window for it.
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(log.reject("other", T0 + 12s), "[pool] share rejected: other");
  EXPECT_TRUE(log.due(T0 + 20s).empty());  // the first reason's new window had no repeats
  // The first reason is now forgotten, as its window from T0 + 10 s to T0 + 20 s stayed quiet.
  // "other" remains, since its latest window began at T0 + 12 s.
  EXPECT_EQ(log.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The session over a scripted transport

// A session step as the assertions below read it: GOES_ON, or ends(error).
constexpr std::string_view GOES_ON = "goes on";
std::string ends(std::string_view error) {
  return "ends: " + std::string(error);
}
// Turning a step into text lets one comparison cover both outcomes, and a failed check prints the
// error the session ended with.
std::string outcome(const stratum::Step& step) {
  return step ? std::string(GOES_ON) : ends(step.error());
}

// Runs a Session against the scripted transport and a clock set by hand. The board, counters,
// output, share queue and transport belong to the fixture and outlive a single session, so
// replacing the session with make_session() acts like a reconnect.
class StratumSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two ends of one queue: the sender goes into Shared and the receiver to the session. A
    // share submitted through shared_->shares() is therefore picked up by the session's next turn.
    auto [sender, receiver] = shared::make_share_queue(64);
    receiver_ = std::move(receiver);
    shared::SharedConfig cfg;
    cfg.mining_threads = 1;
    // Answers success for any algorithm, so what this machine can mine has no influence on the
    // results.
    cfg.cpu_can_mine = [](shared::Algo) { return std::expected<void, std::string>{}; };
    shared_ = std::make_unique<shared::Shared>(std::move(sender), cfg, out_);
    config_.pool = "pool.example:3111";
    config_.user = "kyvADDR.rig";
    config_.password = "x";
    config_.user_agent = std::string("kyv-miner/") + KYV_VERSION;
    make_session();
  }

  stratum::SharedParts parts() {
    return {shared_->board(), shared_->counters(), shared_->output()};
  }

  // Tests call this again after changing config_, and to get a session in its initial state. The
  // clock passed in reads now_ at each call, so assigning now_ moves time for a running session
  // too.
  void make_session() {
    session_ = std::make_unique<stratum::Session>(parts(), receiver_, config_, authorized_at_,
                                                  transport_, [this] { return now_; });
  }

  std::string start() { return outcome(session_->start()); }
  std::string turn() { return outcome(session_->turn()); }
  // Hands the line straight to the session, without transport or framing, so lines are written
  // here without their line feed. Use turn() with transport chunks where reading itself matters.
  std::string feed(const std::string& line) { return outcome(session_->handle_line(line)); }

  // Returns void because the ASSERT macros need it. A failure here leaves this helper but not the
  // test that called it.
  void subscribe() {
    ASSERT_EQ(feed(R"({"id":1,"result":[[["mining.notify","x"]],"0a0b",4],"error":null})"),
              GOES_ON);
    ASSERT_TRUE(session_->subscribed());
  }

  // The null id marks a message the pool sends on its own account and not as an answer.
  std::string notify_line(Json params = notify_params()) {
    return Json{{"id", nullptr}, {"method", "mining.notify"}, {"params", params}}.dump();
  }

  // The job the session published last, if any.
  std::optional<shared::MinerJob> job() {
    // Generation 0 is a board with no job yet, so wait_for_job is called only when there is one to
    // return.
    if (shared_->board().job_generation() == 0) {
      return std::nullopt;
    }
    return shared_->board().wait_for_job().second;
  }

  // A share for the job of notify_params(). The session number decides whether the session submits
  // or drops it, and the nonce tells shares apart in the sent lines.
  shared::FoundShare share(std::uint64_t session, std::uint32_t nonce, bool block = false) {
    shared::FoundShare s;
    s.job_id = "job-7";
    s.extranonce2 = {0, 0, 0, 1};
    s.hash = std::string(64, 'c');
    s.ntime = 0x5f5e1000;
    s.nonce = nonce;
    s.is_block = block;
    s.session = session;
    return s;
  }

  std::shared_ptr<RecordingOutput> out_ = std::make_shared<RecordingOutput>();
  shared::ShareReceiver receiver_;
  std::unique_ptr<shared::Shared> shared_;
  stratum::SessionConfig config_;
  // Written by the session when the pool accepts the authorisation. It lives outside the session,
  // and make_session() does not reset it.
  std::optional<Instant> authorized_at_;
  ScriptedSource transport_;
  Instant now_ = T0;
  // Declared last and so destroyed first, while the receiver, transport and clock value it was
  // given still exist.
  std::unique_ptr<stratum::Session> session_;
};

TEST_F(StratumSession, SendsSubscribeSuggestionAndAuthorizeInOrder) {
  ASSERT_EQ(start(), GOES_ON);
  // Both requests go out in one call although no answer has been scripted, so authorising does not
  // wait for the subscribe answer.
  EXPECT_THAT(transport_.sent_lines(),
              ElementsAre(R"({"id":1,"method":"mining.subscribe","params":["kyv-miner/)" KYV_VERSION
                          R"("]})",
                          R"({"id":2,"method":"mining.authorize","params":["kyvADDR.rig","x"]})"));

  // The suggestion has id 3 but is sent between the two others: the ids name the kind of request
  // and not the order.
  config_.suggest_difficulty = 0.0001;
  transport_.sent.clear();
  make_session();
  ASSERT_EQ(start(), GOES_ON);
  const auto lines = transport_.sent_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"id":3,"method":"mining.suggest_difficulty","params":[0.0001]})");
  EXPECT_THAT(lines[2], HasSubstr(R"("id":2)"));

  // The transport's own text becomes the reason the session ended, unchanged.
  transport_.send_error = "Broken pipe (os error 32)";
  make_session();
  EXPECT_EQ(start(), ends("Broken pipe (os error 32)"));
}

// Jobs and shares carry this number, and it is what lets a session recognise shares found on an
// earlier connection's jobs.
TEST_F(StratumSession, SessionsHaveDistinctNumbers) {
  const std::uint64_t first = session_->number();
  make_session();
  EXPECT_EQ(session_->number(), first + 1);
}

TEST_F(StratumSession, SubscribeAnswers) {
  // When `error` is set, the session must end with that text, and the last two fields are not
  // looked at.
  struct Case {
    const char* answer;
    const char* error;  // null: the session goes on
    Bytes extranonce1;
    std::uint64_t size;
  };
  const std::string en1_33 = std::string(66, '1');
  const std::string en1_32 = std::string(64, '1');
  // A missing extranonce2 size, or one that is not an integer (8.0 included), falls back to 4. An
  // integer is taken at its word, so 0 and 17 end the session while 16 is accepted. An unusable
  // extranonce1 is quoted as JSON: a text keeps its quotes and a missing one shows as null.
  const Case cases[] = {
      {R"({"id":1,"result":[[["mining.notify","s"]],"0a0b",8],"error":null})", {}, {0x0a, 0x0b}, 8},
      {R"({"id":1,"result":[[],"0a0b"],"error":null})", {}, {0x0a, 0x0b}, 4},
      {R"({"id":1,"result":[[],"",16]})", {}, {}, 16},
      {R"({"id":1,"result":[[],"01","8"]})", {}, {0x01}, 4},  // not an integer: default
      {R"({"id":1,"result":[[],"01",8.0]})", {}, {0x01}, 4},
      {R"({"id":1,"result":[[],"01",0]})", "pool asked for an extranonce2 of 0 bytes", {}, 0},
      {R"({"id":1,"result":[[],"01",17]})", "pool asked for an extranonce2 of 17 bytes", {}, 0},
      {R"({"id":1,"result":null,"error":[20,"no",null]})", "subscribe rejected", {}, 0},
      {R"({"id":1,"error":null})", "subscribe rejected", {}, 0},
      {R"({"id":1,"result":[[]]})", "pool sent an unusable extranonce1: null", {}, 0},
      {R"({"id":1,"result":true})", "pool sent an unusable extranonce1: null", {}, 0},
      {R"({"id":1,"result":[[],"0a0"]})", R"(pool sent an unusable extranonce1: "0a0")", {}, 0},
      {R"({"id":1,"result":[[],12]})", "pool sent an unusable extranonce1: 12", {}, 0},
  };
  for (const Case& c : cases) {
    // An accepted answer leaves the session subscribed, so each case needs a new one.
    make_session();
    EXPECT_EQ(feed(c.answer), c.error ? ends(c.error) : std::string(GOES_ON)) << c.answer;
    if (!c.error) {
      EXPECT_TRUE(session_->subscribed());
      EXPECT_EQ(session_->extranonce1(), c.extranonce1) << c.answer;
      EXPECT_EQ(session_->extranonce2_size(), c.size) << c.answer;
    }
  }
  make_session();
  EXPECT_EQ(feed(R"({"id":1,"result":[[],")" + en1_33 + R"("]})"),
            ends("pool sent an unusable extranonce1: \"" + en1_33 + "\""));
  make_session();
  EXPECT_EQ(feed(R"({"id":1,"result":[[],")" + en1_32 + R"("]})"), GOES_ON);
  EXPECT_EQ(session_->extranonce1().size(), 32u);
}

TEST_F(StratumSession, NotifyPublishesStampedJobsOnlyOnceSubscribed) {
  EXPECT_EQ(feed(notify_line()), GOES_ON);  // before the subscribe answer: dropped
  EXPECT_FALSE(job());
  subscribe();
  Json eight = notify_params();
  // With eight parameters the message is ignored without a word. A full list with a bad value,
  // further down, does print an error.
  eight.erase(8);
  EXPECT_EQ(feed(notify_line(eight)), GOES_ON);
  EXPECT_FALSE(job());
  EXPECT_TRUE(out_->errors().empty());

  EXPECT_EQ(feed(notify_line()), GOES_ON);
  auto first = job();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->job_id, "job-7");
  // The job carries the number of the session and its extranonce1, so a share found on it can be
  // traced back to this connection.
  EXPECT_EQ(first->session, session_->number());
  EXPECT_EQ(first->extranonce1, (Bytes{0x0a, 0x0b}));

  Json bad = notify_params();
  // The other job id makes a wrongly published job show up in the last check.
  bad[0] = "job-8";
  bad[1] = PREVHASH.substr(2);
  EXPECT_EQ(feed(notify_line(bad)), GOES_ON);
  EXPECT_THAT(out_->errors(), ElementsAre("[pool] invalid notify message"));
  EXPECT_EQ(job()->job_id, "job-7");  // the current job stays
}

TEST_F(StratumSession, DifficultyChangesReachLaterJobsAndBadOnesWarnOnce) {
  subscribe();
  // Five unusable messages in a row leave one warning, the one for 0, and the difficulty stays at
  // 1, the value a session starts with.
  for (const char* bad : {R"([0])", R"([-1])", R"(["2"])", R"([])", "null"}) {
    EXPECT_EQ(
        feed(std::string(R"({"id":null,"method":"mining.set_difficulty","params":)") + bad + "}"),
        GOES_ON);
  }
  EXPECT_THAT(out_->errors(),
              ElementsAre("[pool] ignoring an invalid share difficulty 0 - keeping 1"));
  EXPECT_EQ(session_->difficulty(), 1.0);

  ASSERT_EQ(feed(notify_line()), GOES_ON);
  const auto at_one = job()->share_target;
  // A pool that puts an id on its requests (here 2, the authorisation's id) is still obeyed,
  // and the session does not mistake the line for a refused authorisation.
  EXPECT_EQ(feed(R"({"id":2,"method":"mining.set_difficulty","params":[0.5]})"), GOES_ON);
  EXPECT_EQ(session_->difficulty(), 0.5);
  EXPECT_EQ(job()->share_target, at_one);  // the held job keeps its target
  // Id 1 is the subscribe request's, yet the line has a method, so it is handled as a job. The
  // target is worked out when a notify is parsed, which is why this job is the first to use 0.5.
  EXPECT_EQ(feed(Json{{"id", 1}, {"method", "mining.notify"}, {"params", notify_params()}}.dump()),
            GOES_ON);
  const auto at_half = job()->share_target;
  EXPECT_EQ(at_half, consensus::target_for_difficulty(0.5));
  EXPECT_NE(at_half, at_one);
  EXPECT_FALSE(authorized_at_);
  EXPECT_TRUE(session_->subscribed());
  EXPECT_EQ(out_->errors().size(), 1u);
}

TEST_F(StratumSession, Authorization) {
  // Moves the clock off its start value, so the recorded instant must come from the moment of the
  // answer.
  now_ = T0 + 5s;
  EXPECT_EQ(feed(R"({"id":2,"result":true,"error":null})"), GOES_ON);
  EXPECT_EQ(authorized_at_, T0 + 5s);
  EXPECT_THAT(out_->lines(), ElementsAre("[pool] authorized"));
  EXPECT_THAT(out_->event_lines(),
              ElementsAre(R"({"type":"status","state":"mining","message":"authorized - mining"})"));

  struct Case {
    const char* answer;
    std::string error_text;
  };
  // Nothing but the boolean true authorises: the text "true" is refused too. The error is shown as
  // JSON, and a missing one as null.
  const Case refusals[] = {
      {R"({"id":2,"result":false,"error":[24,"Unauthorized worker",null]})",
       R"([24,"Unauthorized worker",null])"},
      {R"({"id":2,"result":null})", "null"},
      {R"({"id":2,"result":"true","error":"bad address"})", R"("bad address")"},
  };
  for (const Case& c : refusals) {
    // The output goes on recording across sessions, so the lines of the case before have to go
    // first.
    out_->clear();
    make_session();
    EXPECT_EQ(feed(c.answer), ends("authorize"));
    EXPECT_THAT(out_->errors(), ElementsAre("[pool] AUTHORIZATION REJECTED: " + c.error_text));
    // The reason is escaped for the event's JSON text. dump() puts quotes around it; substr(1)
    // drops the opening one, as the message text is already open, and the closing one ends it.
    EXPECT_THAT(
        out_->event_lines(),
        ElementsAre(R"({"type":"status","state":"error","message":"pool rejected the address: )" +
                    Json(c.error_text).dump().substr(1) + "}"));
  }
}

TEST_F(StratumSession, SubmitsOwnSharesAndDropsOnesOfEarlierSessions) {
  const std::uint64_t mine = session_->number();
  shared_->shares().submit(share(mine - 1, 1));  // found on a job of the connection before
  shared_->shares().submit(share(mine, 0xabcdef01, true));
  // Session 0 is not this session either, so this share is dropped along with the first, which
  // makes two.
  shared_->shares().submit(share(0, 3));
  shared_->shares().submit(share(mine, 2));
  // A single turn empties the queue. The two shares of this session go out in the order they were
  // found, with ids counting from 100.
  ASSERT_EQ(turn(), GOES_ON);
  EXPECT_THAT(
      transport_.sent_lines(),
      ElementsAre(
          R"({"id":100,"method":"mining.submit","params":["kyvADDR.rig","job-7","00000001","5f5e1000","abcdef01"]})",
          R"({"id":101,"method":"mining.submit","params":["kyvADDR.rig","job-7","00000001","5f5e1000","00000002"]})"));
  EXPECT_THAT(out_->lines(),
              ElementsAre("[miner] * BLOCK CANDIDATE " + std::string(64, 'c') + " *",
                          "[pool] dropped 2 queued share(s) from the previous connection"));
  EXPECT_THAT(out_->event_lines(),
              ElementsAre(R"({"type":"block","hash":")" + std::string(64, 'c') + "\"}"));
  // Dropped shares use up no id: two were sent, 100 and 101.
  EXPECT_EQ(session_->next_submit_id(), 102u);
}

TEST_F(StratumSession, AFailedSubmitEndsTheSession) {
  ASSERT_EQ(start(), GOES_ON);
  shared_->shares().submit(share(session_->number(), 9));
  // Set after start(), so the opening requests succeed and the share's submit is the first send to
  // fail.
  transport_.send_error = "send timed out after 10000 ms";
  EXPECT_EQ(turn(), ends("send timed out after 10000 ms"));
}

TEST_F(StratumSession, ShareAnswersCountOnlyForOutstandingSubmits) {
  const std::uint64_t mine = session_->number();
  // Three submits take the ids 100, 101 and 102, which the answers below refer to.
  for (std::uint32_t n = 0; n < 3; ++n) {
    shared_->shares().submit(share(mine, n));
  }
  ASSERT_EQ(turn(), GOES_ON);
  // Takes a new snapshot at each call and lists accepted, rejected and stale, in that order.
  const auto counts = [&] {
    const shared::CounterSnapshot counts = shared_->counters().snapshot();
    return std::vector<std::uint64_t>{counts.shares_accepted, counts.shares_rejected,
                                      counts.shares_stale};
  };
  const std::string stale = R"j([21,"Job not found (=stale)",null])j";
  const std::string low = R"([23,"Low difficulty share",null])";

  EXPECT_EQ(feed(R"({"id":100,"result":true,"error":null})"), GOES_ON);
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(feed(R"({"id":100,"result":true,"error":null})"), GOES_ON);  // repeated
  EXPECT_EQ(feed(R"({"id":150,"result":true,"error":null})"), GOES_ON);  // never sent
  EXPECT_EQ(feed(R"({"id":99,"result":true,"error":null})"), GOES_ON);   // not a submit
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 0, 0}));

  EXPECT_EQ(feed(R"({"id":101,"result":null,"error":)" + stale + "}"), GOES_ON);
  // A stale share counts as rejected and as stale, so the stale count is part of the rejected
  // count and not an addition to it.
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(feed(R"({"id":101,"result":null,"error":)" + stale + "}"), GOES_ON);
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(feed(R"({"id":102,"result":false,"error":)" + low + "}"), GOES_ON);
  // A rejection for another reason raises the rejected count alone.
  EXPECT_EQ(counts(), (std::vector<std::uint64_t>{1, 2, 1}));

  // The second answer to 101 left no line and no event, just as it left the counters alone.
  EXPECT_THAT(out_->errors(),
              ElementsAre("[pool] share rejected: " + stale, "[pool] share rejected: " + low));
  EXPECT_THAT(out_->event_lines(),
              ElementsAre(R"({"type":"share","accepted":true,"stale":false})",
                          R"({"type":"share","accepted":false,"stale":true})",
                          R"({"type":"share","accepted":false,"stale":false})"));
}

TEST_F(StratumSession, RoundTripTime) {
  ASSERT_EQ(start(), GOES_ON);
  now_ = T0 + 250ms;
  // The subscribe request went out at T0 and is answered 250 ms later: 250,000 microseconds.
  ASSERT_EQ(feed(R"({"id":1,"result":[[],"00",4]})"), GOES_ON);
  EXPECT_EQ(shared_->counters().snapshot().pool_rtt_us, 250000u);
  ASSERT_EQ(feed(R"({"id":3,"result":true})"), GOES_ON);  // answered at once: at least 1
  EXPECT_EQ(shared_->counters().snapshot().pool_rtt_us,
            250000u);  // id 3 was not sent: nothing measured
  config_.suggest_difficulty = 1.0;
  make_session();
  ASSERT_EQ(start(), GOES_ON);
  ASSERT_EQ(feed(R"({"id":3,"result":true})"), GOES_ON);
  // This time id 3 was sent, and it is answered at the same instant. The measured time of zero is
  // stored as 1.
  EXPECT_EQ(shared_->counters().snapshot().pool_rtt_us, 1u);
}

TEST_F(StratumSession, HashrateReportsEveryMinuteUntilThePoolRefuses) {
  ASSERT_EQ(start(), GOES_ON);
  // The accepted authorisation arms the report at T0 with no hashes counted yet. The 6000 added
  // next then give 6000 / 60 s = 100.
  ASSERT_EQ(feed(R"({"id":2,"result":true})"), GOES_ON);
  shared_->counters().add_cpu_hashes(6000);
  transport_.sent.clear();
  // An empty line counts as word from the pool. Without it the turn at T0 + 200 s would end the
  // session, 140 s after the line before it.
  const auto keep_alive = [&] { transport_.chunks.push_back("\n"); };
  now_ = T0 + 59s;
  keep_alive();
  ASSERT_EQ(turn(), GOES_ON);
  EXPECT_TRUE(transport_.sent.empty());
  now_ = T0 + 60s;
  keep_alive();
  ASSERT_EQ(turn(), GOES_ON);
  EXPECT_THAT(transport_.sent_lines(),
              ElementsAre(R"({"id":4,"method":"mining.hashrate","params":[100,"kyvADDR.rig"]})"));
  ASSERT_EQ(feed(R"({"id":4,"result":null,"error":[20,"Unknown method",null]})"), GOES_ON);
  EXPECT_THAT(out_->lines(), ElementsAre("[pool] authorized",
                                         "[pool] the pool does not take reported hashrate "
                                         R"(([20,"Unknown method",null]) - not sending it)"));
  transport_.sent.clear();
  // A report would be long overdue by now, so silence here means the refusal has switched
  // reporting off.
  now_ = T0 + 200s;
  keep_alive();
  ASSERT_EQ(turn(), GOES_ON);
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(StratumSession, SilenceRule) {
  ASSERT_EQ(start(), GOES_ON);
  now_ = T0 + 50s;
  transport_.chunks.push_back("\r\n");  // an empty line still counts as word from the pool
  ASSERT_EQ(turn(), GOES_ON);
  now_ = T0 + 140s;  // exactly 90 s after that line: still waiting
  ASSERT_EQ(turn(), GOES_ON);
  // The limit is passed only after more than 90 s, counted from the last line at T0 + 50 s and not
  // from the start.
  now_ = T0 + 140s + 1ns;
  EXPECT_EQ(turn(), ends("no word from the pool in 90 s - the connection is dead"));
}

TEST_F(StratumSession, EndingsFromThePool) {
  // The new address in the parameters plays no part: the session ends with the same text when
  // there are none.
  EXPECT_EQ(feed(R"({"id":null,"method":"client.reconnect","params":["elsewhere",3333,0]})"),
            ends("reconnect requested"));
  EXPECT_EQ(feed(R"({"id":7,"method":"client.reconnect"})"), ends("reconnect requested"));

  // Lines that can't be used are skipped and don't end the session. The last one has the subscribe
  // request's id, but its method is not a text; taking it for an answer would end the session with
  // "subscribe rejected".
  for (const char* ignored : {"", "garbage", "[1,2]", R"({"id":null,"method":"mining.ping"})",
                              R"({"id":5,"result":true})", R"({"id":1,"method":7})"}) {
    EXPECT_EQ(feed(ignored), GOES_ON) << ignored;
  }
  EXPECT_FALSE(session_->subscribed());

  transport_.closed = true;
  EXPECT_EQ(turn(), ends("pool closed the connection"));
  make_session();
  // The transport outlives the session, so the close has to be undone before the next part.
  transport_.closed = false;
  for (int i = 0; i < 7; ++i) {
    transport_.chunks.push_back(std::string(10000, '{'));
  }
  // A default Step is a success, so the loop starts, and it runs until a turn fails. The cap of 20
  // turns keeps a missing failure from looping forever.
  stratum::Step ended;
  for (int turns = 0; turns < 20 && ended; ++turns) {
    ended = session_->turn();
  }
  EXPECT_EQ(outcome(ended), ends("the pool sent a line longer than we accept"));
}

// ---------------------------------------------------------------------------------------------
// Sockets over loopback

TEST(StratumNet, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // The brackets around an IPv6 address are removed from the host, and the port stays a text.
  const Case good[] = {{"pool.example:3111", "pool.example", "3111"},
                       {"127.0.0.1:1", "127.0.0.1", "1"},
                       {"[::1]:3112", "::1", "3112"}};
  for (const Case& c : good) {
    const auto hp = platform::net::split_host_port(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  // An IPv6 address without brackets is refused, since its own colons can't be told from the one
  // before the port. 99999 is above 65535, the highest port.
  for (const char* bad : {"pool.example", "pool.example:", ":3111", "::1:3111", "[::1]3111",
                          "host:99999", "host:31a1", "[::1:3111"}) {
    EXPECT_FALSE(platform::net::split_host_port(bad)) << bad;
  }
}

TEST(StratumNet, ConnectReceiveAndSend) {
  auto listener = platform::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  // Connecting before accept() is called works in a single thread, because the system completes
  // the connection for a listening socket and queues it until it is accepted.
  auto client = platform::net::Stream::connect("127.0.0.1:" + std::to_string(listener->port()));
  ASSERT_TRUE(client) << client.error();
  auto server = listener->accept(2s);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(client->set_no_delay());
  // Kept short because the next read is meant to run into it.
  ASSERT_TRUE(client->set_receive_timeout(10ms));

  char buf[64];
  const auto t = std::chrono::steady_clock::now();
  const auto nothing = client->receive(buf);
  ASSERT_FALSE(nothing);
  // The flag separates a quiet peer from a broken connection; the session goes on after the first
  // and ends after the second.
  EXPECT_TRUE(nothing.error().timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);

  const std::string hello = "hello\n";
  ASSERT_TRUE(server->send_all(hello, 1s));
  ASSERT_TRUE(server->set_receive_timeout(1000ms));
  const auto got = client->receive(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), hello);

  server->shutdown();
  // After the peer's shutdown, a read succeeds with 0 bytes, which is the sign the session takes
  // as the pool closing.
  const auto closed = client->receive(buf);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);

  // A peer that has gone away: the write fails with an error instead of killing the process.
  server = platform::net::Stream{};
  std::expected<void, std::string> sent;
  // The first writes after the peer has gone may still succeed, as the system only buffers them.
  // The error appears once the peer's reset has arrived, hence the repeats.
  for (int i = 0; i < 50 && sent; ++i) {
    sent = client->send_all(std::string(65536, 'z'), 1s);
  }
  EXPECT_FALSE(sent);
}

TEST(StratumNet, SendingToAPeerThatStopsReadingTimesOut) {
  auto listener = platform::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  auto client = platform::net::Stream::connect("127.0.0.1:" + std::to_string(listener->port()));
  ASSERT_TRUE(client) << client.error();
  auto server = listener->accept(2s);  // accepted, never read
  ASSERT_TRUE(server) << server.error();
  const std::string block(1 << 20, 'q');
  const auto t = std::chrono::steady_clock::now();
  std::expected<void, std::string> sent;
  // Up to 256 MiB in 1 MiB blocks, far more than the socket buffers are expected to hold, so at
  // some point a send has to wait for a reader that never comes.
  for (int i = 0; i < 256 && sent; ++i) {
    sent = client->send_all(block, 200ms);
  }
  ASSERT_FALSE(sent);
  // The 200 ms apply to one send_all call, and the text names the limit that was passed in.
  EXPECT_EQ(sent.error(), "send timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t, 10s);
}

TEST(StratumNet, ConnectErrors) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t port = 0;
  {
    auto l = platform::net::Listener::bind_loopback();
    ASSERT_TRUE(l);
    // The listener closes at the end of this block, which leaves a port number that was free a
    // moment ago and has no one listening.
    port = l->port();
  }
  const auto refused = platform::net::Stream::connect("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  // Only the beginning is compared, since the rest depends on the port and on the system's own
  // message.
  EXPECT_THAT(refused.error(), HasSubstr("connect to 127.0.0.1:"));
  EXPECT_FALSE(platform::net::Stream::connect("no-port-here"));
}

// One whole session against a tiny scripted pool on loopback.
TEST(StratumLoopback, SessionRunsUntilThePoolCloses) {
  auto listener = platform::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  auto [sender, receiver] = shared::make_share_queue(16);
  shared::SharedConfig cfg;
  cfg.mining_threads = 1;
  cfg.cpu_can_mine = [](shared::Algo) { return std::expected<void, std::string>{}; };
  auto out = std::make_shared<RecordingOutput>();
  shared::Shared sh(std::move(sender), cfg, out);
  stratum::SessionConfig config;
  config.pool = "127.0.0.1:" + std::to_string(listener->port());
  config.user = "kyvADDR";
  config.password = "secret";

  std::string received;
  // The pool's side needs a thread of its own, as session() below blocks until the connection
  // ends. This thread alone touches `received` until the join, so no lock is needed.
  std::thread pool([&] {
    auto peer = listener->accept(5s);
    if (!peer || !peer->set_receive_timeout(2000ms)) {
      return;
    }
    char buf[4096];
    // Waits for the subscribe and authorize lines before answering. TCP may deliver them in one
    // piece or several, so line feeds are counted and not reads.
    while (std::count(received.begin(), received.end(), '\n') < 2) {
      const auto n = peer->receive(buf);
      if (!n || *n == 0) {
        return;
      }
      received.append(buf, *n);
    }
    // The subscribe answer has to come first, because a session drops jobs that arrive before it
    // is subscribed.
    const std::string script = R"({"id":1,"result":[[],"0a0b",4],"error":null})"
                               "\n"
                               R"({"id":null,"method":"mining.notify","params":)" +
                               notify_params().dump() + "}\n" +
                               R"({"id":2,"result":true,"error":null})" + "\n";
    (void)peer->send_all(script, 1s);
    std::this_thread::sleep_for(100ms);
    // The close is what makes session() return.
    peer->shutdown();
  });
  std::optional<Instant> authorized_at;
  // Connects, runs the whole session on this thread and returns the reason it ended as text.
  const std::string ended =
      stratum::session({sh.board(), sh.counters(), sh.output()}, receiver, config, authorized_at);
  // Must come before the checks: it makes the other thread's writes to `received` visible here and
  // ends its use of the local variables.
  pool.join();
  EXPECT_EQ(ended, "pool closed the connection");
  EXPECT_TRUE(authorized_at);
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 2);
  EXPECT_THAT(received, HasSubstr(R"("params":["kyvADDR","secret"])"));
  ASSERT_GT(sh.board().job_generation(), 0u);
  EXPECT_EQ(sh.board().wait_for_job().second.job_id, "job-7");
  ASSERT_GE(out->lines().size(), 2u);
  // The line names the pool and the user; the password does not appear in it.
  EXPECT_EQ(out->lines().front(), "[pool] connecting to " + config.pool + " as kyvADDR");
  EXPECT_EQ(
      out->event_lines().front(),
      R"({"type":"status","state":"connecting","message":"connecting to )" + config.pool + "\"}");
}

}  // namespace
