// The encoder of the payload's .xz stream (its rules: format/xz_rules.h).
//
// A single LZMA2 encoder runs on one core. With more than one job the tar
// stream is cut into segments that are compressed side by side, each by a
// raw LZMA2 encoder primed with the input just before its segment. Their
// chunk streams are joined into the one block: the first segment's begins
// with a dictionary reset, every later one's with a state reset and new
// properties but no dictionary reset, so a decoder still holds the preceding
// data when it reaches a segment; only the last segment keeps the end
// marker. The cuts follow an estimate of each part's compression work, so
// that the segments take about as long; the bytes depend only on the input
// and the number of jobs, never on the machine or on how many threads did
// the work.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builder/compression/machine.h"
#include "common/byte_sink.h"
#include "format/failure.h"
#include "format/xz_rules.h"

namespace quibor::pack {

inline constexpr unsigned max_jobs = 64;
// Segments smaller than this gain no time worth their loss in size.
inline constexpr std::uint64_t min_segment_size = 1u << 20;
// A larger input is cut into more segments than jobs, which the threads take
// in turn: an encoder's memory grows with its segment (about 11 bytes a
// byte), and more segments than threads keep them all busy to the end.
inline constexpr std::uint64_t max_mean_segment_size = 24u << 20;
// Each segment's encoder is primed with the input just before it. What a
// segment loses against a single encoder is the matches further back than
// its encoder can see (its state reset costs next to nothing); priming buys
// them back, but costs time: the match finder takes each priming byte at
// about half the time a coded byte takes. How far back pays depends on
// the input, so it is measured (choose_priming): whole MiB, from two up to
// the mean segment size.
inline constexpr std::uint64_t priming_step = 1u << 20;
inline constexpr std::uint64_t least_priming_steps = 2;
// Segments that code this share of their bytes in long matches reaching
// back over their cut (as estimate_reach counts them) are primed with the
// mean segment size, less in proportion. Measured on the real-file trees of
// bench/run (see docs/compression.md): 100,000 small files draw more than 3 % of
// their bytes from before the cut, libraries and headers a sixth of that,
// and gain little from more than the least.
inline constexpr std::uint64_t full_reach_percent = 3;
// Only this much of each segment is looked at for that.
inline constexpr std::uint64_t reach_probe = 4u << 20;
// The compression work is estimated for blocks of this size.
inline constexpr std::uint64_t cost_block = 64u << 10;

// The estimated compression work of each cost_block of `bytes` (a piece of
// the input of at most 1 MiB, estimated on its own), in `costs`.
void estimate_costs(std::string_view bytes, std::span<std::uint64_t> costs);

// What the bytes before a cut offer the segment after it: `bytes` holds
// both, the segment from `cut` on. Gives how many bytes of the segment a
// quick parse codes in matches of 16 bytes or more whose source lies before
// the cut (but the first 15 of each: a long match is what a fresh encoder
// can't make up for).
std::uint64_t estimate_reach(std::string_view bytes, std::size_t cut);

struct Reach {
    std::uint64_t bytes = 0;   // what estimate_reach gave
    std::uint64_t probed = 0;  // of how many bytes after the cut
};

// The priming for segments of `mean` bytes, given the reach of each cut: the
// mean size times the share of the bytes that reach back over the cut in
// the middle, relative to full_reach_percent, in whole MiB; at least
// least_priming_steps MiB, at most the mean (and at least one MiB).
std::uint64_t choose_priming(std::span<const Reach> reach, std::uint64_t mean);

// Where the segments of an input begin, and what each encoder is given.
struct SegmentLayout {
    std::vector<std::uint64_t> starts{0, 0};  // one per segment, then the input's size
    // Every segment but the first is primed with this much of the input
    // before it, as far as there is any.
    std::uint64_t priming = 0;
    unsigned count() const { return static_cast<unsigned>(starts.size() - 1); }
    std::uint64_t size_of(unsigned i) const { return starts[i + 1] - starts[i]; }
    std::uint64_t priming_of(unsigned i) const { return std::min(starts[i], priming); }
    // One segment keeps the payload's 64 MiB, so that its bytes are those of
    // a plain single encoder. Several get just enough for their priming and
    // their own data: a larger one finds nothing more, but its match finder
    // costs memory and time.
    std::uint32_t dictionary_of(unsigned i) const;
};

// The segments that --jobs `jobs` cuts an input of `size` bytes into, given
// the estimated work of each of its cost_blocks: at most `jobs` unless the
// input is larger than `jobs` mean segments, none smaller than
// min_segment_size, at least one; each but the first primed with `priming`
// bytes (the least when not given); cut at cost_block edges so that each
// segment's work, its priming included, is about the same.
SegmentLayout plan_segments(std::uint64_t size, unsigned jobs, std::span<const std::uint64_t> block_costs,
                            std::uint64_t priming = least_priming_steps * priming_step);

// Called now and then while compressing with the input bytes consumed so far.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// How a compression is split and run.
struct CompressionPlan {
    unsigned segments = 1;
    unsigned threads = 1;
    bool memory_limited = false;       // fewer threads than jobs, segments and cores, for lack of memory
    std::uint32_t dictionary = payload_dictionary_size;  // the largest segment's
    std::uint64_t priming = 0;                           // of every segment but the first
    std::uint64_t encoder_memory = 0;  // one thread's need, in bytes
    std::optional<AvailableMemory> available_memory;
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

// Threads for `segments` segments of --jobs `jobs`: no more than the jobs
// and the cores, and no more than four fifths of the `available` memory hold
// at `per_encoder` each; at least one.
CompressionPlan plan_threads(unsigned segments, unsigned jobs, unsigned cores,
                             const std::optional<AvailableMemory>& available, std::uint64_t per_encoder);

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
