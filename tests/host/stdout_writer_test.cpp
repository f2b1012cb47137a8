// The standard-output writer against a scripted system write: which bytes go
// out in which system call, from where (the writer's buffer or the caller's
// memory), and which stay buffered.
#include "host/stdout_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quibor::host {
namespace {

// ---- The scripted system write -------------------------------------------

// What the next system write does.
struct Reply {
    // A default-constructed Reply is kAll, which is what fake_write falls back on when the script
    // has run out.
    enum Kind { kAll, kPart, kNothing, kFail } kind = kAll;
    // Read for kPart alone, and capped there at the length of the write it answers.
    std::size_t count = 0;
    // The errno value for kFail; fake_write gives EBADF a special meaning for the delivered bytes.
    int error = 0;
};
Reply all() { return {Reply::kAll}; }
Reply part(std::size_t count) { return {Reply::kPart, count}; }
Reply nothing() { return {Reply::kNothing}; }
Reply fail(int error) { return {Reply::kFail, 0, error}; }

// One recorded system write. The pointer serves to tell which memory the bytes came from and is
// compared, not read through; the bytes are copied because the writer may reuse its buffer before
// the test looks at them.
struct Call {
    int fd;
    const char* data;
    std::string bytes;
};

// The script and the log of fake_write in one object, so that assigning an empty value resets
// replies, calls, delivered bytes and hook together.
struct FakeSystem {
    std::deque<Reply> replies;  // once used up, every write writes everything
    std::vector<Call> calls;
    // Bytes that count as written, EBADF ones included.
    std::string delivered;
    // Runs inside the next system write, before it replies.
    std::function<void()> during_next_call;
};

// Global because fake_write is a plain function with no parameter through which a test could hand
// it its state.
FakeSystem g_fake;

ssize_t fake_write(int fd, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    // Recorded before the hook and the reply, so failed calls and calls that write nothing appear
    // in the log too.
    g_fake.calls.push_back({fd, bytes, std::string(bytes, length)});
    // The hook is taken out of g_fake before it runs, so a system write made from within the hook
    // would not start it a second time.
    if (auto hook = std::exchange(g_fake.during_next_call, nullptr)) hook();
    Reply reply;
    if (!g_fake.replies.empty()) {
        reply = g_fake.replies.front();
        g_fake.replies.pop_front();
    }
    switch (reply.kind) {
    case Reply::kAll:
        g_fake.delivered.append(bytes, length);
        return static_cast<ssize_t>(length);
    case Reply::kPart: {
        // A system write can't report more than it was offered: part(1500) answering a 10-byte
        // write gives 10.
        const std::size_t count = std::min(reply.count, length);
        g_fake.delivered.append(bytes, count);
        return static_cast<ssize_t>(count);
    }
    case Reply::kNothing:
        return 0;
    case Reply::kFail:
        // The writer reports EBADF as success, so the bytes have to be counted here, or delivered
        // plus buffered would fall short of what was accepted.
        if (reply.error == EBADF) g_fake.delivered.append(bytes, length);
        errno = reply.error;
        return -1;
    }
    return -1;
}

// ---- Readable descriptions ------------------------------------------------

// Short texts quoted, long ones as runs ("a*1023 \n").
std::string show_bytes(std::string_view bytes) {
    // Both branches build a std::string so that the conditional expression has one type.
    auto show_char = [](char c) { return c == '\n' ? std::string("\\n") : std::string(1, c); };
    // Up to 24 bytes are shown in full between quotes; from 25 on, equal neighbours are folded, so
    // 925 times 'a' becomes a*925 and a failed comparison stays readable.
    if (bytes.size() <= 24) {
        std::string text = "\"";
        for (char c : bytes) text += show_char(c);
        return text + "\"";
    }
    std::string text;
    // Each round finds the end of the run starting at i and jumps there. A run holds at least the
    // byte at i, so the loop always moves on.
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] == bytes[i]) ++end;
        if (!text.empty()) text += ' ';
        text += show_char(bytes[i]);
        if (end - i > 1) text += "*" + std::to_string(end - i);
        i = end;
    }
    return text;
}

// Expected texts are built by the same helpers that show_calls uses for the recorded calls, so the
// two sides can be compared as plain strings.
std::string from_buffer(std::string_view bytes) { return "buffer " + show_bytes(bytes); }
std::string from_caller(std::string_view bytes) { return "caller " + show_bytes(bytes); }

// Gives the code for an operating-system error and the kind and message for a fixed one, so two
// fixed errors such as kWriteZeroBuffered and kWriteZeroWholeBuffer are told apart by their text.
std::string show_error(const IoError& error) {
    if (error.is_os()) return "os error " + std::to_string(error.os_code);
    return std::string(error.fixed_kind) + ": " + std::string(error.fixed_message);
}
std::string accepted(std::size_t count) { return "accepted " + std::to_string(count); }
std::string failed(const IoError& error) { return "failed, " + show_error(error); }
const std::string kOk = "ok";

// Tests the result itself, not the count, so a success that took no bytes reads "accepted 0" and
// stays distinct from a failure.
std::string show(const IoResult<std::size_t>& result) {
    return result ? accepted(*result) : failed(result.error());
}
std::string show(const IoResult<void>& result) { return result ? kOk : failed(result.error()); }

// Every recorded call, named by where its bytes came from. A call from anywhere
// else (a copy) shows up as "elsewhere".
std::vector<std::string> show_calls(const StdoutWriter& writer, std::string_view offered) {
    std::vector<std::string> shown;
    // Taken as the start of the whole buffer even when nothing is buffered now, because the calls
    // being placed were made earlier, when the buffer still held their bytes.
    const char* buffer = writer.buffered().data();
    for (const Call& call : g_fake.calls) {
        std::string text;
        // The descriptor is named only when it isn't 1, so expected texts need not mention it and
        // a write to a wrong descriptor still breaks the comparison.
        if (call.fd != 1) text = "fd " + std::to_string(call.fd) + " ";
        // std::less_equal<> gives a total order over pointers, whereas a plain <= between pointers
        // into unrelated memory has an unspecified result. The full capacity is used as the range,
        // so a continued flush that starts at a later offset still counts as the buffer.
        const auto inside = [&](const char* start, std::size_t size) {
            return std::less_equal<>{}(start, call.data) &&
                   std::less_equal<>{}(call.data + call.bytes.size(), start + size);
        };
        // An empty call is excluded from both ranges, since its address could sit on the edge of
        // either; it ends up as "elsewhere" and fails the test.
        if (!call.bytes.empty() && inside(buffer, StdoutWriter::kCapacity)) {
            text += from_buffer(call.bytes);
        } else if (!call.bytes.empty() && inside(offered.data(), offered.size())) {
            // This matches by address, so the caller has to pass the very memory it gave to the
            // writer, not an equal string.
            text += from_caller(call.bytes);
        } else {
            text += "elsewhere " + show_bytes(call.bytes);
        }
        shown.push_back(text);
    }
    return shown;
}

std::string run_of(std::size_t count, char c = 'a') { return std::string(count, c); }


// Leaves exactly `bytes` in the writer's buffer and forgets the calls that took.
// Bytes without a line feed are written in pieces that fit; bytes ending in a
// line feed are what stays of a line whose first byte alone was written.
void prefill(StdoutWriter& writer, const std::string& bytes) {
    // A fatal assertion merely returns from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_LE(bytes.size(), StdoutWriter::kCapacity);
    if (!bytes.empty() && bytes.back() == '\n') {
        // A line can't simply be written, as it would go straight out. For "ab\n" the writer is
        // offered "#ab\n", the system takes only the '#', and the three unwritten bytes are
        // buffered, so all 4 bytes are accepted.
        g_fake.replies = {part(1)};
        ASSERT_EQ(show(writer.write("#" + bytes)), accepted(bytes.size() + 1));
    } else {
        ASSERT_EQ(bytes.find('\n'), std::string::npos) << "a prefill has line feeds only at its end";
        const std::string_view view(bytes);
        // 1024 bytes offered at once to an empty buffer would bypass it, so a full buffer is built
        // from 1023 bytes and then 1. For shorter input the second write is empty: 100 bytes go in
        // as 100 and 0, and the empty write causes no flush because the buffer doesn't end in a
        // line feed.
        const std::size_t first = std::min<std::size_t>(view.size(), StdoutWriter::kCapacity - 1);
        ASSERT_EQ(show(writer.write(view.substr(0, first))), accepted(first));
        ASSERT_EQ(show(writer.write(view.substr(first))), accepted(view.size() - first));
    }
    // Confirms the starting state, so that a case can't go wrong merely because its set-up did.
    ASSERT_EQ(writer.buffered(), bytes);
    // Also drops the '#' from the delivered bytes, so a test that follows counts from zero.
    g_fake = {};
}

// One call of an operation on a writer in a given state, with scripted replies.
struct Case {
    // The tables fill these fields by position, so a change to their order has to be carried
    // through each table.
    const char* name;
    std::string before;  // what the buffer holds when the call starts
    // Handed to the writer and to show_calls as the same object, which lets calls from the
    // caller's memory be recognised by address.
    std::string offered;
    // Answers to the system writes in order; an empty list means that each of them writes
    // everything.
    std::vector<Reply> replies;
    std::string result;
    std::vector<std::string> calls;
    std::string after;  // what the buffer holds afterwards
    bool after_final_flush = false;
};

enum class Operation { kWrite, kWriteAll, kFlush };

// Runs one case on a new writer: build the starting buffer, load the script, call the operation,
// then compare result, system writes and remaining buffer.
void check(const Case& c, Operation operation) {
    SCOPED_TRACE(c.name);
    g_fake = {};
    StdoutWriter writer(fake_write);
    ASSERT_NO_FATAL_FAILURE(prefill(writer, c.before));
    // The final flush comes after the prefill, because afterwards the writer no longer buffers and
    // couldn't be prefilled.
    if (c.after_final_flush) {
        writer.final_flush();
        g_fake = {};
    }
    // Loaded last, as the prefill uses replies of its own and resets g_fake when it is done.
    g_fake.replies.assign(c.replies.begin(), c.replies.end());

    std::string result;
    switch (operation) {
    case Operation::kWrite: result = show(writer.write(c.offered)); break;
    case Operation::kWriteAll: result = show(writer.write_all(c.offered)); break;
    case Operation::kFlush: result = show(writer.flush()); break;
    }

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(show_calls(writer, c.offered), c.calls);
    // Compared in the folded form to keep a mismatch of a thousand bytes down to a few words.
    EXPECT_EQ(show_bytes(writer.buffered()), show_bytes(c.after));
    // Catches a writer that stopped too early. One that makes too many system writes gets
    // successes for the extra ones and is caught by the comparison of calls instead.
    EXPECT_TRUE(g_fake.replies.empty()) << "scripted replies left unused: " << g_fake.replies.size();
}

class StdoutWriterTest : public testing::Test {
protected:
    void SetUp() override { g_fake = {}; }
    // A hook captures locals of its test by reference, so one that a failed test left behind must
    // not outlive that test.
    void TearDown() override { g_fake = {}; }
};

// ---- write without a line feed --------------------------------------------

TEST_F(StdoutWriterTest, WriteWithoutLineFeedBuffersOrWritesStraightFromCaller) {
    // Leaves 924 of the 1024 places free, which is the limit the cases below probe from both
    // sides.
    const std::string p100 = run_of(100, 'p');
    // Two separate limits are at work. The free room decides on a flush: 100 + 924 = 1024 still
    // fits, 100 + 925 doesn't. The capacity then decides between copying and a straight write: 925
    // and 1023 bytes are copied, 1024 and more go out from the caller's memory. The straight write
    // is tried once, so a partial count is handed back to the caller.
    const Case cases[] = {
        {"1023 bytes on an empty buffer are copied", "", run_of(1023), {}, accepted(1023), {}, run_of(1023)},
        {"1024 bytes on an empty buffer go out in one system write", "", run_of(1024), {}, accepted(1024),
         {from_caller(run_of(1024))}, ""},
        {"1025 bytes on an empty buffer go out in one system write", "", run_of(1025), {}, accepted(1025),
         {from_caller(run_of(1025))}, ""},
        {"less than the free room is copied", p100, run_of(923), {}, accepted(923), {}, p100 + run_of(923)},
        {"exactly the free room is copied without a flush", p100, run_of(924), {}, accepted(924), {},
         p100 + run_of(924)},
        {"more than the free room flushes, then a short run is copied", p100, run_of(925), {}, accepted(925),
         {from_buffer(p100)}, run_of(925)},
        {"1023 bytes after a flush are copied", p100, run_of(1023), {}, accepted(1023), {from_buffer(p100)},
         run_of(1023)},
        {"1024 bytes after a flush go straight out", p100, run_of(1024), {}, accepted(1024),
         {from_buffer(p100), from_caller(run_of(1024))}, ""},
        {"4096 bytes: buffer emptied, then one system write", run_of(10, 'p'), run_of(4096), {}, accepted(4096),
         {from_buffer(run_of(10, 'p')), from_caller(run_of(4096))}, ""},
        {"a full buffer takes nothing without a flush", run_of(1024, 'p'), "", {}, accepted(0), {},
         run_of(1024, 'p')},
        {"a full buffer is flushed for one more byte", run_of(1024, 'p'), "a", {}, accepted(1),
         {from_buffer(run_of(1024, 'p'))}, "a"},
        {"one byte fills the last free place", run_of(1023, 'p'), "a", {}, accepted(1), {},
         run_of(1023, 'p') + "a"},
        {"a partial straight write accepts what was written", "", run_of(2000), {part(700)}, accepted(700),
         {from_caller(run_of(2000))}, ""},
        {"a straight write that writes nothing accepts nothing", "", run_of(2000), {nothing()}, accepted(0),
         {from_caller(run_of(2000))}, ""},
        {"EINTR in a straight write is a failure", "", run_of(2000), {fail(EINTR)}, failed(IoError::os(EINTR)),
         {from_caller(run_of(2000))}, ""},
        {"EPIPE in a straight write is a failure", "", run_of(2000), {fail(EPIPE)}, failed(IoError::os(EPIPE)),
         {from_caller(run_of(2000))}, ""},
        {"EBADF in a straight write counts as written", "", run_of(2000), {fail(EBADF)}, accepted(2000),
         {from_caller(run_of(2000))}, ""},
        {"a failed flush accepts nothing and keeps the buffer", p100, run_of(2000), {fail(EPIPE)},
         failed(IoError::os(EPIPE)), {from_buffer(p100)}, p100},
    };
    for (const Case& c : cases) check(c, Operation::kWrite);
}

TEST_F(StdoutWriterTest, WriteWithoutLineFeedFlushesACompletedLineFirst) {
    // A buffer can end in a line feed when an earlier system write took only part of a line. The
    // next write without a line feed sends that line out before it looks at its own bytes, even if
    // it has none, and fails without accepting anything if this flush fails.
    const Case cases[] = {
        {"buffer ending in a line feed is flushed", "ab\n", "cd", {}, accepted(2), {from_buffer("ab\n")}, "cd"},
        {"buffer not ending in a line feed is kept", "ab", "cd", {}, accepted(2), {}, "abcd"},
        {"an empty offer still flushes a completed line", "ab\n", "", {}, accepted(0), {from_buffer("ab\n")}, ""},
        {"failure of that flush ends the call", "ab\n", "cd", {fail(EPIPE)}, failed(IoError::os(EPIPE)),
         {from_buffer("ab\n")}, "ab\n"},
        {"that flush writing nothing ends the call", "ab\n", "cd", {nothing()}, failed(kWriteZeroBuffered),
         {from_buffer("ab\n")}, "ab\n"},
        {"then 4096 bytes go straight out", "ab\n", run_of(4096), {}, accepted(4096),
         {from_buffer("ab\n"), from_caller(run_of(4096))}, ""},
    };
    for (const Case& c : cases) check(c, Operation::kWrite);
}

// ---- write with a line feed -------------------------------------------

TEST_F(StdoutWriterTest, WriteWithLineFeedWritesTheLinesAndBuffersAShortRest) {
    // The offer is split after its last line feed. Buffered bytes go first, then the lines in one
    // system write, and the rest is buffered if it is shorter than 1024 bytes. "abc\nde" gives 4 +
    // 2 = 6 accepted, while "ab\n" with a rest of 1024 gives just 3. EINTR is retried inside the
    // flush, where the bytes were accepted earlier, but reported from the line write, which the
    // caller can repeat.
    const Case cases[] = {
        {"lines written, short rest buffered", "", "abc\nde", {}, accepted(6), {from_caller("abc\n")}, "de"},
        {"the buffer goes out before the lines", "xy", "abc\nde", {}, accepted(6),
         {from_buffer("xy"), from_caller("abc\n")}, "de"},
        {"the last line feed splits", "", "a\nb\nc", {}, accepted(5), {from_caller("a\nb\n")}, "c"},
        {"ending in a line feed leaves nothing buffered", "", "ab\n", {}, accepted(3), {from_caller("ab\n")}, ""},
        {"a rest of 1023 bytes is buffered", "", "ab\n" + run_of(1023), {}, accepted(1026),
         {from_caller("ab\n")}, run_of(1023)},
        {"a rest of 1024 bytes is left to the caller", "", "ab\n" + run_of(1024), {}, accepted(3),
         {from_caller("ab\n")}, ""},
        {"a rest of 1025 bytes is left to the caller", "", "ab\n" + run_of(1025), {}, accepted(3),
         {from_caller("ab\n")}, ""},
        {"EBADF counts as all lines written", "", "abc\nde", {fail(EBADF)}, accepted(6), {from_caller("abc\n")},
         "de"},
        {"a write of nothing accepts nothing", "", "abc\nde", {nothing()}, accepted(0), {from_caller("abc\n")},
         ""},
        {"a write of nothing after the flush accepts nothing", "xy", "abc\nde", {all(), nothing()}, accepted(0),
         {from_buffer("xy"), from_caller("abc\n")}, ""},
        {"EINTR is a failure and is not repeated", "", "abc\nde", {fail(EINTR)}, failed(IoError::os(EINTR)),
         {from_caller("abc\n")}, ""},
        {"EPIPE is a failure", "", "abc\nde", {fail(EPIPE)}, failed(IoError::os(EPIPE)), {from_caller("abc\n")},
         ""},
        {"a failed flush skips the lines and keeps the buffer", "xy", "abc\nde", {fail(EPIPE)},
         failed(IoError::os(EPIPE)), {from_buffer("xy")}, "xy"},
        {"a flush failing after a partial write keeps the rest in order", "wxyz", "abc\nde",
         {part(1), fail(EPIPE)}, failed(IoError::os(EPIPE)), {from_buffer("wxyz"), from_buffer("xyz")}, "xyz"},
        {"a flush that writes nothing ends the call", "xy", "abc\nde", {nothing()}, failed(kWriteZeroBuffered),
         {from_buffer("xy")}, "xy"},
        {"EINTR in the flush is repeated", "xy", "abc\nde", {fail(EINTR)}, accepted(6),
         {from_buffer("xy"), from_buffer("xy"), from_caller("abc\n")}, "de"},
    };
    for (const Case& c : cases) check(c, Operation::kWrite);
}

TEST_F(StdoutWriterTest, WriteWithLineFeedBuffersWhatAPartialWriteLeft) {
    // W = bytes written by the one system write, P = bytes up to the last line feed.
    const std::string w5 = run_of(5, 'w');
    // The count accepted is W plus what was buffered, and bytes after the last line feed are left
    // to the caller whenever the lines didn't all go out. For "abcdef\ngh" with W = 2, "cdef\n" is
    // buffered and 2 + 5 = 7 accepted. If more than 1024 line bytes remain, the next 1024 are
    // searched for their last line feed: "x\n", 50 bytes and "\n" make 53, hence 58. Without one
    // in that window, all 1024 are taken.
    const Case cases[] = {
        {"a few unwritten line bytes are buffered, the rest is left", "", "abcdef\ngh", {part(2)}, accepted(7),
         {from_caller("abcdef\n")}, "cdef\n"},
        {"P - W = 1023: all buffered", "", w5 + run_of(1022, 'b') + "\nzz", {part(5)}, accepted(1028),
         {from_caller(w5 + run_of(1022, 'b') + "\n")}, run_of(1022, 'b') + "\n"},
        {"P - W = 1024: all buffered", "", w5 + run_of(1023, 'b') + "\nzz", {part(5)}, accepted(1029),
         {from_caller(w5 + run_of(1023, 'b') + "\n")}, run_of(1023, 'b') + "\n"},
        {"P - W = 1025 without a line feed among the next 1024: 1024 buffered", "", w5 + run_of(1024, 'b') + "\n",
         {part(5)}, accepted(5 + 1024), {from_caller(w5 + run_of(1024, 'b') + "\n")}, run_of(1024, 'b')},
        {"a line feed among the next 1024: buffered up to the last one", "",
         w5 + "x\n" + run_of(50, 'b') + "\n" + run_of(2000, 'c') + "\n", {part(5)}, accepted(5 + 53),
         {from_caller(w5 + "x\n" + run_of(50, 'b') + "\n" + run_of(2000, 'c') + "\n")},
         "x\n" + run_of(50, 'b') + "\n"},
        {"a line feed as the 1024th byte after the written ones", "",
         w5 + run_of(1023, 'b') + "\n" + run_of(10, 'c') + "\n", {part(5)}, accepted(5 + 1024),
         {from_caller(w5 + run_of(1023, 'b') + "\n" + run_of(10, 'c') + "\n")}, run_of(1023, 'b') + "\n"},
        {"a first line feed just past the 1024 bytes isn't looked at", "",
         w5 + run_of(1024, 'b') + "\n" + run_of(10, 'c') + "\n", {part(5)}, accepted(5 + 1024),
         {from_caller(w5 + run_of(1024, 'b') + "\n" + run_of(10, 'c') + "\n")}, run_of(1024, 'b')},
    };
    for (const Case& c : cases) check(c, Operation::kWrite);
}

TEST_F(StdoutWriterTest, BufferedRestReachesDescriptorBeforeTheNextCall) {
    StdoutWriter writer(fake_write);
    // 3001 bytes of line and a rest of 95, so the first call leaves something buffered that has to
    // precede the second.
    const std::string first = run_of(3000, 'a') + "\n" + run_of(95, 'b');
    ASSERT_EQ(show(writer.write(first)), accepted(first.size()));
    EXPECT_EQ(show_calls(writer, first), std::vector<std::string>{from_caller(run_of(3000, 'a') + "\n")});

    // Clears the calls but keeps the delivered bytes, so the last check covers both writes
    // together.
    g_fake.calls.clear();
    // A named string, because show_calls needs its address after the write has returned.
    const std::string second = "cc\n";
    ASSERT_EQ(show(writer.write(second)), accepted(3));
    // A single write sends the buffer and the line separately; write_all would join a line this
    // short to the buffered bytes.
    EXPECT_EQ(show_calls(writer, second),
              (std::vector<std::string>{from_buffer(run_of(95, 'b')), from_caller(second)}));
    EXPECT_EQ(g_fake.delivered, first + second);
}

// ---- write-all ------------------------------------------------------------

TEST_F(StdoutWriterTest, WriteAllWithLineFeed) {
    const std::string p100 = run_of(100, 'p');
    const std::string line135 = run_of(134) + "\n";
    // With an empty buffer the lines go out from the caller's memory and are continued until done:
    // of 135 bytes, 50 are taken, EINTR repeats at 50, another 50 are taken and the last 35
    // follow. With bytes already buffered, lines that fit are joined to them and flushed together:
    // 100 + 924 fills the buffer exactly. 925 bytes need a flush first and are then copied and
    // flushed, while 2048 are too long for the buffer and go straight out.
    const Case cases[] = {
        {"135 bytes ending in a line feed: one system write", "", line135, {}, kOk, {from_caller(line135)}, ""},
        {"lines on an empty buffer are written until all are out", "", line135 + "tail",
         {part(50), fail(EINTR), part(50), all()}, kOk,
         {from_caller(line135), from_caller(line135.substr(50)), from_caller(line135.substr(50)),
          from_caller(line135.substr(100))},
         "tail"},
        {"EBADF counts as the rest written", "", "ab\ncd", {part(1), fail(EBADF)}, kOk,
         {from_caller("ab\n"), from_caller("b\n")}, "cd"},
        {"a write of nothing fails the whole buffer", "", "ab\ncd", {nothing()}, failed(kWriteZeroWholeBuffer),
         {from_caller("ab\n")}, ""},
        {"EPIPE is a failure", "", "ab\ncd", {part(1), fail(EPIPE)}, failed(IoError::os(EPIPE)),
         {from_caller("ab\n"), from_caller("b\n")}, ""},
        {"lines are joined to buffered bytes, then flushed", "xy", "abc\nde", {}, kOk, {from_buffer("xyabc\n")},
         "de"},
        {"lines filling the free room exactly are joined", p100, run_of(923) + "\n", {}, kOk,
         {from_buffer(p100 + run_of(923) + "\n")}, ""},
        {"lines longer than the free room: flush, copy, flush", p100, run_of(924) + "\n", {}, kOk,
         {from_buffer(p100), from_buffer(run_of(924) + "\n")}, ""},
        {"long lines after buffered bytes go straight out", "xy", run_of(2047) + "\nt", {}, kOk,
         {from_buffer("xy"), from_caller(run_of(2047) + "\n")}, "t"},
        {"flushing the joined lines writes nothing", "xy", "abc\nde", {nothing()}, failed(kWriteZeroBuffered),
         {from_buffer("xyabc\n")}, "xyabc\n"},
        {"flushing the joined lines fails part way", "xy", "abc\nde", {part(2), fail(EPIPE)},
         failed(IoError::os(EPIPE)), {from_buffer("xyabc\n"), from_buffer("abc\n")}, "abc\n"},
        {"a rest of 1023 bytes is buffered", "", "a\n" + run_of(1023, 'r'), {}, kOk, {from_caller("a\n")},
         run_of(1023, 'r')},
        {"a rest of 1024 bytes goes straight out", "", "a\n" + run_of(1024, 'r'), {}, kOk,
         {from_caller("a\n"), from_caller(run_of(1024, 'r'))}, ""},
    };
    for (const Case& c : cases) check(c, Operation::kWriteAll);
}

TEST_F(StdoutWriterTest, WriteAllWithoutLineFeed) {
    const std::string p100 = run_of(100, 'p');
    // The limits are those of a plain write, but a straight write is carried on to the end: of
    // 4096 bytes 1000 go out, then the remaining 3096 are offered twice because of the EINTR. The
    // error for a write of nothing depends on which bytes were going out, the caller's
    // (kWriteZeroWholeBuffer) or the buffered ones (kWriteZeroBuffered).
    const Case cases[] = {
        {"a completed line is flushed first", "ab\n", "cd", {}, kOk, {from_buffer("ab\n")}, "cd"},
        {"an empty offer still flushes a completed line", "ab\n", "", {}, kOk, {from_buffer("ab\n")}, ""},
        {"no flush without a completed line", "ab", "cd", {}, kOk, {}, "abcd"},
        {"failure of that flush ends the call", "ab\n", "cd", {fail(EPIPE)}, failed(IoError::os(EPIPE)),
         {from_buffer("ab\n")}, "ab\n"},
        {"1023 bytes on an empty buffer are copied", "", run_of(1023), {}, kOk, {}, run_of(1023)},
        {"1024 bytes on an empty buffer go straight out", "", run_of(1024), {}, kOk, {from_caller(run_of(1024))},
         ""},
        {"1025 bytes on an empty buffer go straight out", "", run_of(1025), {}, kOk, {from_caller(run_of(1025))},
         ""},
        {"less than the free room is copied", p100, run_of(923), {}, kOk, {}, p100 + run_of(923)},
        {"exactly the free room is copied without a flush", p100, run_of(924), {}, kOk, {}, p100 + run_of(924)},
        {"more than the free room flushes, then copies", p100, run_of(925), {}, kOk, {from_buffer(p100)},
         run_of(925)},
        {"1024 bytes after a flush go straight out", p100, run_of(1024), {}, kOk,
         {from_buffer(p100), from_caller(run_of(1024))}, ""},
        {"long bytes are written until all are out", run_of(10, 'p'), run_of(4096),
         {all(), part(1000), fail(EINTR), all()}, kOk,
         {from_buffer(run_of(10, 'p')), from_caller(run_of(4096)), from_caller(run_of(3096)),
          from_caller(run_of(3096))},
         ""},
        {"a straight write of nothing fails the whole buffer", "", run_of(2000), {nothing()},
         failed(kWriteZeroWholeBuffer), {from_caller(run_of(2000))}, ""},
        {"a flush of nothing fails with the buffered-data error", p100, run_of(2000), {nothing()},
         failed(kWriteZeroBuffered), {from_buffer(p100)}, p100},
        {"EBADF counts as written", "", run_of(2000), {fail(EBADF)}, kOk, {from_caller(run_of(2000))}, ""},
    };
    for (const Case& c : cases) check(c, Operation::kWriteAll);
}

// ---- flush --------------------------------------------------------------

TEST_F(StdoutWriterTest, Flush) {
    // A flush goes on after partial writes and EINTR and stops at any other error or a write of
    // nothing, keeping just the unwritten bytes. EBADF is the exception: it counts as written, so
    // the buffer is emptied and the result is a success.
    const Case cases[] = {
        {"an empty buffer needs no system write", "", "", {}, kOk, {}, ""},
        {"the whole buffer in one system write", "abc", "", {}, kOk, {from_buffer("abc")}, ""},
        {"partial writes are continued", "abc", "", {part(1), part(1)}, kOk,
         {from_buffer("abc"), from_buffer("bc"), from_buffer("c")}, ""},
        {"EINTR is repeated", "abc", "", {fail(EINTR)}, kOk, {from_buffer("abc"), from_buffer("abc")}, ""},
        {"a write of nothing keeps every byte", "abc", "", {nothing()}, failed(kWriteZeroBuffered),
         {from_buffer("abc")}, "abc"},
        {"a failure after a partial write keeps the rest in order", "abc", "", {part(1), fail(EPIPE)},
         failed(IoError::os(EPIPE)), {from_buffer("abc"), from_buffer("bc")}, "bc"},
        {"EBADF empties the buffer", "abc", "", {fail(EBADF)}, kOk, {from_buffer("abc")}, ""},
        {"EBADF after a partial write empties the buffer", "abc", "", {part(1), fail(EBADF)}, kOk,
         {from_buffer("abc"), from_buffer("bc")}, ""},
    };
    for (const Case& c : cases) check(c, Operation::kFlush);
}

TEST_F(StdoutWriterTest, BytesKeptByAFailedFlushGoOutWithTheNextFlush) {
    StdoutWriter writer(fake_write);
    ASSERT_NO_FATAL_FAILURE(prefill(writer, "abcdef"));
    // "ab" goes out and "cdef" stays, so the following write has to append "gh" behind it.
    g_fake.replies = {part(2), fail(ENOSPC)};
    ASSERT_EQ(show(writer.flush()), failed(IoError::os(ENOSPC)));
    ASSERT_EQ(show(writer.write("gh")), accepted(2));
    ASSERT_EQ(show(writer.flush()), kOk);
    // Checks the joined stream: "ab" from the failed flush, then "cdefgh" from the next one.
    EXPECT_EQ(g_fake.delivered, "abcdefgh");
}

// ---- final flush ------------------------------------------------------

TEST_F(StdoutWriterTest, AfterTheFinalFlushNothingIsBuffered) {
    // With no buffering left, a write can accept only what the system took. "ab\ncd" therefore
    // yields 3, not 5, and a partial line write yields the partial count, since the remainder has
    // nowhere to be kept.
    const Case cases[] = {
        {"short bytes go straight out", "", "xyz", {}, accepted(3), {from_caller("xyz")}, "", true},
        {"only the lines are accepted; the rest is offered again", "", "ab\ncd", {}, accepted(3),
         {from_caller("ab\n")}, "", true},
        {"a partial line write accepts only what was written", "", "abcdef\n", {part(2)}, accepted(2),
         {from_caller("abcdef\n")}, "", true},
        {"a partial plain write accepts only what was written", "", "abcdef", {part(2)}, accepted(2),
         {from_caller("abcdef")}, "", true},
        {"nothing offered, nothing written", "", "", {}, accepted(0), {}, "", true},
    };
    for (const Case& c : cases) check(c, Operation::kWrite);

    // write_all can't hand bytes back, so it sends the rest in further system writes: "cd" with
    // one byte taken is followed by "d".
    const Case all_cases[] = {
        {"write-all sends lines and rest straight out", "", "ab\ncd", {}, kOk,
         {from_caller("ab\n"), from_caller("cd")}, "", true},
        {"write-all of a short run goes straight out", "", "cd", {part(1)}, kOk,
         {from_caller("cd"), from_caller("d")}, "", true},
    };
    for (const Case& c : all_cases) check(c, Operation::kWriteAll);
}

TEST_F(StdoutWriterTest, FinalFlushWritesTheBufferOnce) {
    StdoutWriter writer(fake_write);
    ASSERT_NO_FATAL_FAILURE(prefill(writer, "abc"));
    writer.final_flush();
    // The empty offer matches no call, so the bytes can only be placed in the writer's buffer.
    EXPECT_EQ(show_calls(writer, ""), std::vector<std::string>{from_buffer("abc")});
    EXPECT_EQ(writer.buffered(), "");
}

TEST_F(StdoutWriterTest, FinalFlushIgnoresAFailureAndDropsTheBytes) {
    StdoutWriter writer(fake_write);
    ASSERT_NO_FATAL_FAILURE(prefill(writer, "abc"));
    // One byte goes out and the next attempt fails, leaving "bc" for the final flush to discard.
    g_fake.replies = {part(1), fail(EPIPE)};
    writer.final_flush();
    EXPECT_EQ(g_fake.calls.size(), 2u);
    EXPECT_EQ(writer.buffered(), "");
    g_fake = {};
    const std::string later = "x";
    ASSERT_EQ(show(writer.write(later)), accepted(1));
    // A write from the caller's memory shows that buffering was switched off although the final
    // flush had failed.
    EXPECT_EQ(show_calls(writer, later), std::vector<std::string>{from_caller(later)});
}

// The holder thread is stopped inside its system write, with the writer still in use, while this
// thread calls final_flush. The latches also order access to g_fake: this thread doesn't touch it
// between starting the holder and joining it.
TEST_F(StdoutWriterTest, FinalFlushSkipsWhileAnotherThreadHoldsTheLock) {
    StdoutWriter writer(fake_write);
    std::latch inside(1);
    std::latch release(1);
    // Runs inside fake_write on the holder thread: it first reports that the write has begun, then
    // blocks until the main thread lets it go.
    g_fake.during_next_call = [&] {
        inside.count_down();
        release.wait();
    };
    // Long enough to bypass the empty buffer, so that the write reaches the system, and with it
    // the hook, at once.
    const std::string chunk = run_of(4096);
    std::thread holder([&] { (void)writer.write(chunk); });
    inside.wait();
    writer.final_flush();  // must come back although the writer is busy
    // Has to come before the join, because the holder can't finish until this latch opens.
    release.count_down();
    holder.join();

    g_fake = {};
    ASSERT_EQ(show(writer.write("x")), accepted(1));
    // Had the final flush taken effect, "x" would have gone straight out and shown up as a call.
    EXPECT_TRUE(g_fake.calls.empty()) << "the skipped final flush left the writer buffering";
    EXPECT_EQ(writer.buffered(), "x");
}

TEST_F(StdoutWriterTest, FinalFlushTakesTheLockAgainOnTheSameThread) {
    StdoutWriter writer(fake_write);
    // Calls back into the writer from within its own system write, on the thread that already
    // holds the lock. A lock that can't be taken twice by one thread would hang or fail here.
    g_fake.during_next_call = [&] { writer.final_flush(); };
    const std::string chunk = run_of(2000);
    ASSERT_EQ(show(writer.write(chunk)), accepted(2000));

    g_fake = {};
    ASSERT_EQ(show(writer.write("x")), accepted(1));
    // In contrast to the case with another thread, "x" goes out immediately, which shows that the
    // nested final flush was carried out and not skipped.
    EXPECT_EQ(g_fake.delivered, "x");
}

// ---- randomized: no byte lost, doubled or reordered ------------------------

// Any mix of operations and system-write outcomes keeps the bytes in order:
// what counts as written, followed by what is buffered, is exactly what the
// writer has accepted. System writes are never empty and never exceed what the
// caller offered; the buffer never holds more than its capacity.
TEST_F(StdoutWriterTest, RandomOperationsKeepEveryAcceptedByteInOrder) {
    // A fixed seed repeats the same sequence on each run with a given standard library; the
    // distributions may draw differently in another one.
    std::mt19937 random(20240611);
    // Gives 0 to below - 1. The argument must not be 0, as the subtraction would wrap round to a
    // huge upper bound.
    auto pick = [&](std::size_t below) { return std::uniform_int_distribution<std::size_t>(0, below - 1)(random); };

    StdoutWriter writer(fake_write);
    // The accepted bytes not yet confirmed as delivered; after each step it equals the writer's
    // buffer.
    std::string accepted_stream;
    std::string offered;

    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Three ranges: 0 to 11 bytes, 1000 to 1059 around the capacity of 1024, and 2000 to 4199
        // well above it.
        const std::size_t lengths[] = {pick(12), 1000 + pick(60), 2000 + pick(2200)};
        offered.assign(lengths[pick(3)], 'x');
        const std::size_t density = pick(4);  // none, one, a few, many line feeds
        const std::size_t feeds = density == 0 ? 0 : density == 1 ? 1 : density == 2 ? 4 : offered.size() / 8;
        // Positions may repeat, so the number of line feeds is an upper bound. The check for an
        // empty offer keeps pick from being called with 0.
        for (std::size_t i = 0; i < feeds && !offered.empty(); ++i) offered[pick(offered.size())] = '\n';
        // Varied letters make a swapped or doubled stretch visible, which a run of one letter
        // would hide.
        for (char& c : offered) {
            if (c != '\n') c = static_cast<char>('a' + pick(26));
        }

        g_fake.replies.clear();
        // Eight replies for each step, with leftovers thrown away at the next; an operation
        // needing more gets full writes from then on.
        for (int i = 0; i < 8; ++i) {
            switch (pick(10)) {
            // Starts at 1, because a write of nothing is a separate reply with a different
            // outcome.
            case 0: g_fake.replies.push_back(part(1 + pick(1500))); break;
            case 1: g_fake.replies.push_back(fail(EINTR)); break;
            case 2: g_fake.replies.push_back(fail(EBADF)); break;
            case 3: g_fake.replies.push_back(pick(4) == 0 ? fail(EPIPE) : nothing()); break;
            default: g_fake.replies.push_back(all()); break;
            }
        }
        g_fake.calls.clear();

        const std::size_t operation = pick(5);
        if (operation <= 1) {
            const auto result = writer.write(offered);
            if (result) {
                ASSERT_LE(*result, offered.size());
                accepted_stream.append(offered, 0, *result);
            }
            // Holds after a failed write too: it accepts nothing, and a flush inside it only moves
            // bytes from the buffer to the delivered ones, which leaves their sum unchanged.
            ASSERT_EQ(g_fake.delivered + std::string(writer.buffered()), accepted_stream);
        } else if (operation <= 3) {
            const auto result = writer.write_all(offered);
            const std::string now = g_fake.delivered + std::string(writer.buffered());
            if (result) {
                accepted_stream += offered;
                ASSERT_EQ(now, accepted_stream);
            } else {
                // A failed write-all may have taken a prefix of the bytes.
                ASSERT_GE(now.size(), accepted_stream.size());
                ASSERT_EQ(now.substr(0, accepted_stream.size()), accepted_stream);
                // Whatever was added beyond the earlier stream must be the beginning of this
                // offer, without gaps or repeats.
                ASSERT_EQ(now.substr(accepted_stream.size()), offered.substr(0, now.size() - accepted_stream.size()));
                // The failed call doesn't say how much it took, so the observed state becomes the
                // reference for the next steps.
                accepted_stream = now;
            }
        } else {
            const auto result = writer.flush();
            if (result) {
                ASSERT_EQ(writer.buffered(), "");
            }
            ASSERT_EQ(g_fake.delivered + std::string(writer.buffered()), accepted_stream);
        }
        ASSERT_LE(writer.buffered().size(), StdoutWriter::kCapacity);
        // Keep only what is still buffered: everything delivered has been checked.
        accepted_stream.erase(0, g_fake.delivered.size());
        g_fake.delivered.clear();
        for (const Call& call : g_fake.calls) {
            ASSERT_EQ(call.fd, 1);
            ASSERT_FALSE(call.bytes.empty());
            // The capacity is part of the bound because a flush sends bytes from earlier calls, up
            // to 1024 of them, even when this step offered fewer.
            ASSERT_LE(call.bytes.size(), std::max(offered.size(), StdoutWriter::kCapacity));
        }
    }
}

// ---- the process-wide writer ----------------------------------------------

// Runs in a freshly started copy of the test program (see the death-test style
// below), so that no earlier test has obtained the writer yet.
[[noreturn]] void obtain_in_fresh_process() {
    // Has to precede the first stdout_writer() call, as it checks that asking for an existing
    // writer doesn't create one.
    if (existing_stdout_writer() != nullptr) std::_Exit(2);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::_Exit(3);
    // Puts the pipe in place of standard output before the writer exists, so its bytes can be read
    // back in this process. The few bytes fit into the pipe, so writing them before anyone reads
    // doesn't block.
    if (dup2(fds[1], 1) != 1) std::_Exit(4);
    // Descriptor 1 is now the one remaining write end, which lets closing it later signal the end
    // of the data.
    close(fds[1]);

    StdoutWriter& writer = stdout_writer();
    if (existing_stdout_writer() != &writer || &stdout_writer() != &writer) std::_Exit(5);
    if (!writer.write_all("hello\n")) std::_Exit(6);
    // Without a line feed these bytes must stay buffered, so they can reach the pipe only through
    // the final flush below.
    const auto tail = writer.write("tail");
    if (!tail || *tail != 4 || writer.buffered() != "tail") std::_Exit(7);
    writer.final_flush();
    // Without this the read loop would wait forever for more data, since the pipe would still have
    // an open write end.
    close(1);

    std::string received;
    char chunk[64];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, n);
    // _Exit skips static destructors and exit handlers, so nothing that runs at a normal exit can
    // alter the outcome or the code.
    std::_Exit(received == "hello\ntail" ? 0 : 8);
}

TEST(StdoutWriterObtainDeathTest, CreatedOnFirstUseAndWritingToDescriptorOne) {
    // The threadsafe style starts the test program anew for the statement, whereas the fast style
    // forks and would inherit a writer that an earlier test had obtained.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes: 2 obtained too early, 3/4 pipe set-up, 5 not one writer,
    // 6/7 write results, 8 wrong bytes on descriptor 1.
    EXPECT_EXIT(obtain_in_fresh_process(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quibor::host
