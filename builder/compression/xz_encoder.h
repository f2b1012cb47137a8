// The encoder of the payload's .xz stream (its rules: format/xz_rules.h).
//
// A single LZMA2 encoder runs on one core. With more than one segment the
// tar stream is cut at fixed offsets into segments that are compressed side
// by side, each by a raw LZMA2 encoder primed with the input just before its
// segment. Their chunk streams are joined into the one block: the first
// segment's begins with a dictionary reset, every later one's with a state
// reset and new properties but no dictionary reset, so a decoder still holds
// the preceding data when it reaches a segment; only the last segment keeps
// the end marker. The bytes depend only on the input and the number of
// segments, never on how many threads did the work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_sink.h"
#include "format/failure.h"
#include "format/xz_rules.h"

namespace quibor::pack {

inline constexpr unsigned max_jobs = 64;
// The input before a segment that its encoder is primed with. Measured on
// the 64 MiB mixed tree of bench/run in 8 segments, against one segment:
// no priming +3.8 % in size, 4 MiB +1.4 %, 8 MiB +0.95 %, 16 MiB +1.0 % and
// 8 % more time than 8 MiB.
inline constexpr std::uint64_t segment_priming = 8u << 20;
// Segments smaller than this gain no time worth their loss in size.
inline constexpr std::uint64_t min_segment_size = 1u << 20;

// Called now and then while compressing with the input bytes consumed so far.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How a compression is split and run.
struct CompressionPlan {
    unsigned segments = 1;
    unsigned threads = 1;
    bool memory_limited = false;   // fewer threads than segments and cores, for lack of memory
    std::uint64_t encoder_memory = 0;  // one thread's need, in bytes
    std::optional<std::uint64_t> available_memory;
};

struct CompressHooks {
    Progress progress;
    std::function<void(const CompressionPlan&)> started;  // once, before the first byte is compressed
};

struct CompressedPayload {
    std::uint64_t size = 0;          // of the .xz stream
    std::uint64_t archive_size = 0;  // of the input
    CompressionPlan plan;
};

// The segments that --jobs `jobs` cuts an input of `size` bytes into: at
// most `jobs`, none smaller than min_segment_size, at least one.
unsigned segment_count(std::uint64_t size, unsigned jobs);

// Threads for `segments` segments: no more than the cores, and no more than
// `available` bytes of memory hold at `per_encoder` each; at least one.
CompressionPlan plan_threads(unsigned segments, unsigned cores, std::optional<std::uint64_t> available,
                             std::uint64_t per_encoder);

// Takes the input in pieces of any size and writes the .xz stream at the
// end. The input (with more than one job) and the compressed data wait in
// unlinked files in `work_dir`, not in memory.
class PayloadCompressor {
public:
    [[nodiscard]] static std::expected<PayloadCompressor, Failure> create(unsigned jobs, const std::string& work_dir,
                                                                          CompressHooks hooks = {});
    PayloadCompressor(PayloadCompressor&&) noexcept;
    PayloadCompressor& operator=(PayloadCompressor&&) noexcept;
    ~PayloadCompressor();

    // The size the input will have, as far as the progress needs to know.
    void expect_size(std::uint64_t size);
    [[nodiscard]] std::expected<void, Failure> write(std::string_view bytes);
    // Compresses what is left and hands the whole .xz stream to `out`.
    [[nodiscard]] std::expected<CompressedPayload, Failure> finish(const ByteSink& out);

private:
    struct State;
    explicit PayloadCompressor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// All of `data` at once, into memory; spills into TMPDIR (or /tmp).
[[nodiscard]] std::expected<std::string, Failure> xz_compress(std::string_view data, const Progress& progress = {},
                                                              unsigned jobs = 1);

}  // namespace quibor::pack
