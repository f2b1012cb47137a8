// The standard-output writer against a small model of its rules. The input
// chooses a sequence of operations (write, write-all, flush, the final flush)
// with lengths and line feeds placed near the boundaries that matter, and a
// script of what each system write does: write everything, part, nothing,
// fail with EINTR, EBADF or another error. The writer and the model run on the
// same script; they must make the same system writes (same bytes, from the
// same place: the buffer or the caller's memory), return the same results and
// hold the same bytes in the buffer after every operation. Independently of
// the model, the bytes that reached the fake descriptor followed by the
// buffered ones must always be exactly the accepted bytes, in order.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/io_error.h"
#include "host/stdout_writer.h"

namespace {

using quibor::host::IoError;
using quibor::host::IoResult;
using quibor::host::StdoutWriter;

constexpr std::size_t kCapacity = StdoutWriter::kCapacity;

// ---- What each system write does ----------------------------------------

struct Outcome {
    enum Kind { kAll, kPart, kNothing, kFail } kind = kAll;
    unsigned char part = 0;  // kPart: which of 1 .. length - 1 (see apply)
    int error = 0;         // kFail
};

Outcome outcome_from(unsigned char kind, unsigned char argument) {
    static constexpr int kErrors[] = {EPIPE, ENOSPC, EAGAIN, EIO};
    switch (kind % 10) {
    case 0: case 1: case 2: return {Outcome::kAll};
    case 3: case 4: return {Outcome::kPart, argument};
    case 5: return {Outcome::kNothing};
    case 6: return {Outcome::kFail, 0, EINTR};
    case 7: return {Outcome::kFail, 0, EBADF};
    default: return {Outcome::kFail, 0, kErrors[argument % 4]};
    }
}

// A system write as either side made it.
struct Call {
    bool from_buffer;  // the writer's buffer, or else the caller's bytes
    std::string bytes;
    friend bool operator==(const Call&, const Call&) = default;
};

// The script, shared by the writer's fake descriptor and the model. Once it
// runs out every system write writes everything.
struct Script {
    std::vector<Outcome> outcomes;
    std::size_t next = 0;
    Outcome take() { return next < outcomes.size() ? outcomes[next++] : Outcome{}; }
};

// A system write's result: the count written, or the error number. EBADF
// comes with the whole length, which is what the writer is to count it as.
struct SysResult {
    std::size_t written = 0;
    int error = 0;
    bool failed() const { return error != 0 && error != EBADF; }
};

// A part of the length, 1 .. length - 1: a few bytes, all but a few, or about
// a buffer's worth less than the whole; otherwise anywhere.
std::size_t part_of(std::size_t length, unsigned char choice) {
    if (length < 2) return length;
    const std::size_t small = choice % 64;
    std::size_t part = 0;
    switch (choice / 64) {
    case 0: part = 1 + small; break;
    case 1: part = length > small + 1 ? length - 1 - small : 1; break;
    case 2: part = length + 32 > 1024 + small ? length + 32 - 1024 - small : 1; break;
    default: part = 1 + (length - 1) * small / 64; break;
    }
    return std::clamp<std::size_t>(part, 1, length - 1);
}

SysResult apply(const Outcome& outcome, std::size_t length) {
    switch (outcome.kind) {
    case Outcome::kAll: return {length};
    case Outcome::kPart: return {part_of(length, outcome.part)};
    case Outcome::kNothing: return {0};
    case Outcome::kFail: return {outcome.error == EBADF ? length : 0, outcome.error};
    }
    return {length};
}

// ---- The fake descriptor 1 of the writer under test ------------------------

struct FakeDescriptor {
    Script script;
    std::vector<Call> calls;
    std::string delivered;  // written bytes, and those that EBADF swallowed
    const char* buffer = nullptr;
    std::string_view caller;  // the bytes of the operation in progress
    bool stray = false;       // a write not on descriptor 1, of no bytes, or from elsewhere
};

FakeDescriptor* g_fd = nullptr;

ssize_t fake_write(int fd, const void* data, size_t length) {
    FakeDescriptor& d = *g_fd;
    const char* bytes = static_cast<const char*>(data);
    const bool in_buffer = bytes >= d.buffer && bytes + length <= d.buffer + kCapacity;
    const bool in_caller = bytes >= d.caller.data() && bytes + length <= d.caller.data() + d.caller.size();
    if (fd != 1 || length == 0 || (!in_buffer && !in_caller)) d.stray = true;
    d.calls.push_back({in_buffer, std::string(bytes, length)});
    const SysResult result = apply(d.script.take(), length);
    d.delivered.append(bytes, result.written);
    if (result.error != 0) {
        errno = result.error;
        return -1;
    }
    return static_cast<ssize_t>(result.written);
}

// ---- The model -------------------------------------------------------------

// The writer's rules, written straight from their description; `capacity`
// drops to 0 after the final flush, when there is no buffer any more.
struct Model {
    Script script;
    std::vector<Call> calls;
    std::string buffer;
    std::size_t capacity = kCapacity;

    SysResult system_write(std::string_view bytes, bool from_buffer) {
        calls.push_back({from_buffer, std::string(bytes)});
        return apply(script.take(), bytes.size());
    }
    std::size_t free_room() const { return capacity - buffer.size(); }

    IoResult<void> flush() {
        while (!buffer.empty()) {
            const SysResult r = system_write(buffer, true);
            if (r.error == EINTR) continue;
            if (r.failed()) return std::unexpected(IoError::os(r.error));
            if (r.written == 0) return std::unexpected(quibor::host::kWriteZeroBuffered);
            buffer.erase(0, r.written);
        }
        return {};
    }

    IoResult<std::size_t> write(std::string_view bytes) {
        const std::size_t last = bytes.rfind('\n');
        if (last != std::string_view::npos) {
            const std::size_t p = last + 1;
            if (auto f = flush(); !f) return std::unexpected(f.error());
            const SysResult r = system_write(bytes.substr(0, p), false);
            if (r.failed()) return std::unexpected(IoError::os(r.error));  // EINTR too: no retry here
            const std::size_t w = r.written;
            if (w == 0) return 0;
            if (w == p) {
                if (bytes.size() - p >= capacity) return p;
                buffer += bytes.substr(p);
                return bytes.size();
            }
            if (p - w <= capacity) {
                buffer += bytes.substr(w, p - w);
                return p;
            }
            std::string_view taken = bytes.substr(w, capacity);
            if (const std::size_t lf = taken.rfind('\n'); lf != std::string_view::npos) taken = taken.substr(0, lf + 1);
            buffer += taken;
            return w + taken.size();
        }
        if (!buffer.empty() && buffer.back() == '\n') {
            if (auto f = flush(); !f) return std::unexpected(f.error());
        }
        if (bytes.size() < free_room()) {
            buffer += bytes;
            return bytes.size();
        }
        if (bytes.size() > free_room()) {
            if (auto f = flush(); !f) return std::unexpected(f.error());
        }
        if (bytes.size() < capacity) {
            buffer += bytes;
            return bytes.size();
        }
        if (bytes.empty()) return 0;
        const SysResult r = system_write(bytes, false);
        if (r.failed()) return std::unexpected(IoError::os(r.error));
        return r.written;
    }

    IoResult<void> write_whole(std::string_view bytes) {
        while (!bytes.empty()) {
            const SysResult r = system_write(bytes, false);
            if (r.error == EINTR) continue;
            if (r.failed()) return std::unexpected(IoError::os(r.error));
            if (r.written == 0) return std::unexpected(quibor::host::kWriteZeroWholeBuffer);
            bytes.remove_prefix(r.written);
        }
        return {};
    }

    IoResult<void> add_buffered(std::string_view bytes) {
        if (bytes.size() < free_room()) {
            buffer += bytes;
            return {};
        }
        if (bytes.size() > free_room()) {
            if (auto f = flush(); !f) return f;
        }
        if (bytes.size() < capacity) {
            buffer += bytes;
            return {};
        }
        return write_whole(bytes);
    }

    IoResult<void> write_all(std::string_view bytes) {
        const std::size_t last = bytes.rfind('\n');
        if (last == std::string_view::npos) {
            if (!buffer.empty() && buffer.back() == '\n') {
                if (auto f = flush(); !f) return f;
            }
            return add_buffered(bytes);
        }
        const std::string_view lines = bytes.substr(0, last + 1);
        if (buffer.empty()) {
            if (auto w = write_whole(lines); !w) return w;
        } else {
            if (auto a = add_buffered(lines); !a) return a;
            if (auto f = flush(); !f) return f;
        }
        return add_buffered(bytes.substr(lines.size()));
    }

    void final_flush() {
        (void)flush();
        buffer.clear();
        capacity = 0;
    }
};

// ---- The operations --------------------------------------------------------

struct Operation {
    enum Kind { kWrite, kWriteAll, kFlush, kFinalFlush } kind = kWrite;
    std::string bytes;
};

// A length near one of the sizes where the rules change.
std::size_t choose_length(FuzzedDataProvider& input) {
    const std::size_t near = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    const std::size_t offset = input.ConsumeIntegralInRange<std::size_t>(0, 40);
    switch (near) {
    case 0: return offset;
    case 1: return kCapacity + offset >= 20 ? kCapacity + offset - 20 : 0;
    case 2: return 2 * kCapacity + offset - 20;
    case 3: return 4096 + offset - 20;
    default: return input.ConsumeIntegralInRange<std::size_t>(0, 5000);
    }
}

// Bytes that tell their place in the whole output apart, with line feeds
// at chosen places: anywhere, at the end, or about 1,024 bytes before it.
std::string choose_bytes(FuzzedDataProvider& input, std::size_t& counter) {
    // Cut from a pseudo-random run without line feeds that repeats only
    // every 4,099 bytes (copied, not made byte by byte, which the coverage
    // instrumentation would slow down).
    constexpr std::size_t kPeriod = 4099;
    static const std::string pattern = [] {
        std::string run(kPeriod + 5000, '\0');
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < kPeriod; ++i) {
            state = state * 1103515245u + 12345u;
            const char c = static_cast<char>(state >> 24);
            run[i] = c == '\n' ? 'n' : c;
        }
        for (std::size_t i = kPeriod; i < run.size(); ++i) run[i] = run[i - kPeriod];
        return run;
    }();
    std::string bytes = pattern.substr(counter % kPeriod, choose_length(input));
    counter += bytes.size();
    if (bytes.empty()) return bytes;
    const int line_feeds = input.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < line_feeds; ++i) {
        const std::size_t n = bytes.size();
        const std::size_t small = input.ConsumeIntegralInRange<std::size_t>(0, 3);
        std::size_t at = 0;
        switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: at = input.ConsumeIntegralInRange<std::size_t>(0, n - 1); break;
        case 1: at = n - 1 - std::min(small, n - 1); break;
        default: at = n > kCapacity + 2 ? n - kCapacity - 2 + small : 0; break;
        }
        bytes[std::min(at, n - 1)] = '\n';
    }
    return bytes;
}

std::vector<Operation> choose_operations(FuzzedDataProvider& input) {
    std::vector<Operation> operations(input.ConsumeIntegralInRange<std::size_t>(1, 40));
    std::size_t counter = 0;
    for (Operation& op : operations) {
        const int kind = input.ConsumeIntegralInRange(0, 39);
        op.kind = kind < 24 ? Operation::kWrite
                : kind < 33 ? Operation::kWriteAll
                : kind < 39 ? Operation::kFlush
                            : Operation::kFinalFlush;
        if (op.kind == Operation::kWrite || op.kind == Operation::kWriteAll) op.bytes = choose_bytes(input, counter);
    }
    return operations;
}

std::string describe(const std::vector<Operation>& operations, std::size_t failed_at) {
    static constexpr const char* kNames[] = {"write", "write-all", "flush", "final flush"};
    std::string text;
    for (std::size_t i = 0; i <= failed_at && i < operations.size(); ++i) {
        const Operation& op = operations[i];
        text += "  " + std::to_string(i) + ": " + kNames[op.kind];
        if (op.kind <= Operation::kWriteAll) {
            text += " " + std::to_string(op.bytes.size()) + " bytes, line feeds at";
            for (std::size_t at = op.bytes.find('\n'); at != std::string::npos; at = op.bytes.find('\n', at + 1))
                text += " " + std::to_string(at);
        }
        text += "\n";
    }
    return text;
}

[[noreturn]] void fail(const char* what, const std::vector<Operation>& operations, std::size_t at) {
    std::fprintf(stderr, "writer property failed at operation %zu: %s\n%s", at, what, describe(operations, at).c_str());
    std::abort();
}

bool same(const IoResult<void>& a, const IoResult<void>& b) {
    return a.has_value() == b.has_value() && (a.has_value() || a.error() == b.error());
}
bool same(const IoResult<std::size_t>& a, const IoResult<std::size_t>& b) {
    return a.has_value() == b.has_value() && (a.has_value() ? *a == *b : a.error() == b.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<Operation> operations = choose_operations(input);
    Script script;
    const std::vector<std::uint8_t> rest = input.ConsumeRemainingBytes<std::uint8_t>();
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) script.outcomes.push_back(outcome_from(rest[i], rest[i + 1]));

    FakeDescriptor fd;
    fd.script = script;
    g_fd = &fd;
    StdoutWriter writer(&fake_write);
    fd.buffer = writer.buffered().data();
    Model model;
    model.script = script;

    std::string accepted;       // what the writer has taken on, in order
    std::size_t checked = 0;    // delivered bytes already compared with the accepted ones
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Operation& op = operations[i];
        fd.caller = op.bytes;
        fd.calls.clear();
        model.calls.clear();
        const std::size_t before = accepted.size();
        switch (op.kind) {
        case Operation::kWrite: {
            const auto got = writer.write(op.bytes);
            if (!same(got, model.write(op.bytes))) fail("write result differs from the model", operations, i);
            if (got && *got > op.bytes.size()) fail("write accepted more than offered", operations, i);
            if (got) accepted.append(op.bytes, 0, *got);
            break;
        }
        case Operation::kWriteAll: {
            const auto got = writer.write_all(op.bytes);
            if (!same(got, model.write_all(op.bytes))) fail("write-all result differs from the model", operations, i);
            if (got) {
                accepted += op.bytes;
            } else {
                // How much of the bytes a failed write-all took is not told;
                // whatever it is must be a start of them.
                const std::size_t now = fd.delivered.size() + writer.buffered().size();
                if (now < before || now - before > op.bytes.size())
                    fail("a failed write-all took a count of bytes it was never offered", operations, i);
                accepted.append(op.bytes, 0, now - before);
            }
            break;
        }
        case Operation::kFlush: {
            const auto got = writer.flush();
            if (!same(got, model.flush())) fail("flush result differs from the model", operations, i);
            if (got && !writer.buffered().empty()) fail("a successful flush left bytes in the buffer", operations, i);
            break;
        }
        case Operation::kFinalFlush: {
            writer.final_flush();
            model.final_flush();
            // Bytes that the last flush could not write are given up.
            if (fd.delivered.size() > accepted.size())
                fail("the final flush wrote more bytes than were accepted", operations, i);
            accepted.resize(fd.delivered.size());
            break;
        }
        }
        if (fd.stray) fail("a system write not on descriptor 1, empty, or from neither buffer nor caller", operations, i);
        if (fd.calls != model.calls) fail("the system writes of the operation differ from the model", operations, i);
        if (writer.buffered() != model.buffer) fail("buffered bytes differ from the model", operations, i);
        if (writer.buffered().size() > kCapacity) fail("more than 1,024 bytes buffered", operations, i);
        // Delivered bytes, then the buffered ones, are exactly the accepted
        // bytes; delivered bytes only grow, so only the new ones are compared.
        const std::string_view delivered = fd.delivered;
        if (delivered.size() + writer.buffered().size() != accepted.size() ||
            delivered.substr(checked) != std::string_view(accepted).substr(checked, delivered.size() - checked) ||
            writer.buffered() != std::string_view(accepted).substr(delivered.size()))
            fail("delivered and buffered bytes are not exactly the accepted ones", operations, i);
        checked = delivered.size();
    }
    g_fd = nullptr;
    return 0;
}
