// The page's message channel: decoding bridge.js's messages, the replies and event scripts,
// and the routing of calls to the core and to the address opener, with the real host core.
// Test labels: concurrency
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/channel.hpp"
#include "app/deliveries.hpp"
#include "app/main_queue.hpp"
#include "core/host.hpp"

namespace {

using gui::app::Channel;
using gui::app::decode_page_message;
using gui::app::InvokeCall;
using gui::app::OpenCall;
using Json = nlohmann::json;

// A decoded message is an expected holding a variant, read here with std::get as InvokeCall or
// OpenCall; a refused one holds the error text, which the table below compares word for word.
TEST(PageMessage, Decoding) {
  const auto invoke = decode_page_message(
      R"({"call":"invoke","command":"start_mining","args":{"opts":{"rig":"r"}}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(std::get<InvokeCall>(*invoke).command, "start_mining");
  EXPECT_EQ(std::get<InvokeCall>(*invoke).args, Json::parse(R"({"opts":{"rig":"r"}})"));
  const auto no_args = decode_page_message(R"({"call":"invoke","command":"is_mining"})");
  ASSERT_TRUE(no_args);
  // Arguments left out decode as JSON null, not as an empty object, so whatever takes the call has
  // to accept both.
  EXPECT_TRUE(std::get<InvokeCall>(*no_args).args.is_null());
  const auto open = decode_page_message(R"({"call":"openExternal","url":"https://x.org"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<OpenCall>(*open).url, "https://x.org");

  struct Bad {
    std::string text;
    std::string error;
  };
  // The zero byte is joined on as a std::string so that it and the junk after it count; a decoder
  // that stopped at the zero would accept the message. The 200000 brackets are under the size
  // limit and are an array too, so the depth has to be refused before the type. In the last row
  // the 1048576 letters alone reach the limit, and the JSON around them passes it.
  const std::vector<Bad> bad = {
      {"", "the message is not JSON"},
      {"{\"call\":", "the message is not JSON"},
      {std::string(R"({"call":"invoke","command":"x"})") + '\0' + "junk",
       "the message is not JSON"},
      {"[]", "the message is not an object"},
      {"\"invoke\"", "the message is not an object"},
      {R"({"call":"spawn","command":"x"})", "the message is no call of the bridge"},
      {R"({"command":"is_mining"})", "the message is no call of the bridge"},
      {R"({"call":"invoke"})", "the call names no command"},
      {R"({"call":"invoke","command":7})", "the call names no command"},
      {R"({"call":"invoke","command":"x","args":[1]})", "the arguments of x are not an object"},
      {R"({"call":"openExternal"})", "openExternal needs an address"},
      {R"({"call":"openExternal","url":null})", "openExternal needs an address"},
      {std::string(100000, '[') + std::string(100000, ']'),
       "the message nests deeper than 32 levels"},
      {R"({"call":"invoke","command":"x","args":{"a":")" + std::string(1 << 20, 'a') + "\"}}",
       "the message is longer than 1048576 bytes"},
  };
  for (const Bad& b : bad) {
    const auto decoded = decode_page_message(b.text);
    // Has to be an ASSERT: error() may only be read when no value is held. The cut to 60
    // characters keeps the megabyte row out of a failure's output.
    ASSERT_FALSE(decoded) << b.text.substr(0, 60);
    EXPECT_EQ(decoded.error(), b.error) << b.text.substr(0, 60);
  }
}

// The page tells success from failure by the key, not the value: a command without a result still
// replies with ok, set to null.
TEST(PageMessage, RepliesAndEventTexts) {
  EXPECT_EQ(gui::app::reply_text(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(gui::app::reply_text(Json{{"type", "probe"}}), R"({"ok":{"type":"probe"}})");
  EXPECT_EQ(gui::app::reply_text(std::unexpected(std::string("Already mining"))),
            R"({"error":"Already mining"})");
  // Text that would end a string stays data, and the page reads back what the core emitted.
  const Json line{{"text", "\"]);</script>\u2028"}};
  const std::string event = gui::app::event_text("miner-log", line);
  // Only the quote is escaped; the closing tag and U+2028 stay as they are, which JSON allows.
  EXPECT_EQ(event, "[\"miner-log\",{\"text\":\"\\\"]);</script>\u2028\"}]");
  EXPECT_EQ(gui::app::event_text("miner-stopped", Json(nullptr)), R"(["miner-stopped",null])");
  // A log text goes as far as the page shows one, cut between characters, with the count of
  // the rest; an event of the miner goes whole, however long.
  struct Cut {
    std::string text;
    std::string head;
    std::size_t cut;
  };
  // With the limit at 4096 bytes, a text of exactly that length is whole and one byte more gives a
  // cut of 1. In the last row 4094 bytes come before a three-byte character that would end at
  // 4097, so the head stops before it and the cut counts bytes: 3 + 4 = 7.
  const std::string mark(gui::app::MAX_LOG_TEXT, 'x');
  for (const Cut& c : std::vector<Cut>{
           {mark, mark, 0},
           {mark + "y", mark, 1},
           {std::string(1 << 20, 'z'), std::string(gui::app::MAX_LOG_TEXT, 'z'), (1 << 20) - 4096},
           {mark.substr(2) + "\xE2\x82\xAC" + "tail", mark.substr(2), 7},
       }) {
    const Json sent = Json::parse(gui::app::event_text("miner-log", Json{{"text", c.text}}));
    // The cut key is absent, not zero, when the text went whole.
    const Json want = c.cut == 0 ? Json{{"text", c.head}} : Json{{"text", c.head}, {"cut", c.cut}};
    EXPECT_EQ(sent, Json::array({"miner-log", want})) << c.text.size();
  }
  const Json stats{{"type", "log"}, {"message", std::string(1 << 20, 'm')}};
  EXPECT_EQ(Json::parse(gui::app::event_text("miner-event", stats)),
            Json::array({"miner-event", stats}));
  // delivery_reply takes a list that is already JSON text, here one event between brackets, and
  // sets it under ok.
  EXPECT_EQ(Json::parse(gui::app::delivery_reply("[" + event + "]")),
            (Json{{"ok", Json::array({Json::array({"miner-log", line})})}}));
}

// A channel over the real core whose miner is missing, and a main loop to drain.
class ChannelTest : public ::testing::Test {
 protected:
  // The host's events are dropped, so tests put their own into events_. Its schedule only counts
  // requests, so a test has to call pump() itself. The opener calls done before it returns, which
  // lets at_once() see the answer.
  ChannelTest()
      : host_([](std::string_view, const Json&) {},
              gui::HostOptions{std::filesystem::temp_directory_path() / "kyv-no-such-folder" /
                               "kyv-miner-gui"}),
        events_({}, [this](gui::app::Deliveries::Clock::duration) { ++pumps_; }),
        channel_(host_, queue_, events_, [this](const std::string& uri, auto done) {
          opened_.push_back(uri);
          done(open_result_);
        }) {
    // This can run on the core's thread, so it only raises the flag under the mutex and leaves
    // drain() to the test's thread.
    queue_.set_wake([this] {
      std::lock_guard lock(mutex_);
      woken_ = true;
      cv_.notify_all();
    });
  }

  // The reply, if it came before receive() returned.
  std::optional<std::string> at_once(const std::string& text) {
    // Only for messages answered inside receive(): the callback writes to this local, which is
    // gone after the return.
    std::optional<std::string> reply;
    channel_.receive(text, [&reply](std::string answer) { reply = std::move(answer); });
    return reply;
  }

  std::vector<std::string> opened_;
  std::expected<void, std::string> open_result_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  // Members are built in this order and destroyed in reverse, so keep it: the queue's wake uses
  // the mutex, condition and flag above, and the channel refers to the host, queue and deliveries.
  gui::app::MainQueue queue_;
  gui::Host host_;
  int pumps_ = 0;
  gui::app::Deliveries events_;
  Channel channel_;
};

TEST_F(ChannelTest, CommandsAnsweredInsideTheCallReplyAtOnce) {
  EXPECT_EQ(at_once(R"({"call":"invoke","command":"is_mining"})"), R"({"ok":false})");
  EXPECT_EQ(at_once(R"({"call":"invoke","command":"stop_mining","args":{}})"), R"({"ok":null})");
  // Command names are matched with their case, so this one is unknown and gets an error reply.
  const auto unknown = at_once(R"({"call":"invoke","command":"Is_Mining"})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(Json::parse(*unknown).contains("error")) << *unknown;
  EXPECT_EQ(at_once("[1]"), R"({"error":"the message is not an object"})");
}

TEST_F(ChannelTest, ALateReplyComesThroughTheMainQueue) {
  std::optional<std::string> reply;
  channel_.receive(R"({"call":"invoke","command":"probe_hardware"})",
                   [&reply](std::string answer) { reply = std::move(answer); });
  {
    std::unique_lock lock(mutex_);
    // The flag covers a wake that came before the wait began; two minutes is only the bound for a
    // failing run.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::minutes(2), [this] { return woken_; }));
  }
  EXPECT_FALSE(reply);  // not from the core's thread
  queue_.drain();
  ASSERT_TRUE(reply);
  const Json answer = Json::parse(*reply);
  ASSERT_TRUE(answer.contains("error")) << *reply;
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("probe failed: ")) << *reply;
}

TEST_F(ChannelTest, TheEventsCallTakesTheNextDelivery) {
  std::optional<std::string> first;
  channel_.receive(R"({"call":"events"})",
                   [&first](std::string answer) { first = std::move(answer); });
  EXPECT_FALSE(first);  // nothing queued: the call waits
  // A page loaded anew asks again; the old page's call is let go empty.
  std::optional<std::string> second;
  // Only one events call waits at a time, so this one makes the first answer with an empty list.
  // The extra key does no harm.
  channel_.receive(R"({"call":"events","ignored":1})",
                   [&second](std::string answer) { second = std::move(answer); });
  EXPECT_EQ(first, R"({"ok":[]})");
  ASSERT_FALSE(second);
  events_.put(gui::app::event_text("miner-log", Json{{"text", "a"}}));
  events_.put(gui::app::event_text("miner-stopped", Json(1)));
  // put() only asks for a pump, and the second finds one already asked for; the waiting call is
  // answered inside pump(), with both events in order.
  EXPECT_EQ(pumps_, 1);  // the main thread is asked to deliver once
  events_.pump();
  ASSERT_TRUE(second);
  EXPECT_EQ(Json::parse(*second),
            Json::parse(R"({"ok":[["miner-log",{"text":"a"}],["miner-stopped",1]]})"));
}

TEST_F(ChannelTest, OpenExternalGoesToTheOpenerOnlyForAllowedAddresses) {
  // The scheme is refused before the opener is reached, so opened_ stays empty.
  const auto refused = at_once(R"({"call":"openExternal","url":"file:///etc/passwd"})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Json::parse(*refused).contains("error"));
  EXPECT_TRUE(opened_.empty());

  EXPECT_EQ(at_once(R"({"call":"openExternal","url":"https://example.org/a"})"), R"({"ok":null})");
  open_result_ = std::unexpected(std::string("no handler for https"));
  EXPECT_EQ(at_once(R"({"call":"openExternal","url":"https://example.org/b"})"),
            R"({"error":"no handler for https"})");
  // The second address is listed although opening it failed: the opener was called, and its error
  // text became the reply.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org/a", "https://example.org/b"}));
}

}  // namespace
