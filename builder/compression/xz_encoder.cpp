#include "builder/compression/xz_encoder.h"

#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/files/files.h"
#include "builder/compression/machine.h"

namespace quibor::pack {
namespace {

constexpr std::size_t input_step = 1u << 20;
constexpr std::size_t output_step = 1u << 16;
constexpr std::uint64_t tar_block = 512;

Failure lzma_failure(std::string_view step, lzma_ret ret) {
    std::string why;
    switch (ret) {
        case LZMA_MEM_ERROR: why = "out of memory"; break;
        case LZMA_OPTIONS_ERROR: why = "unsupported options"; break;
        case LZMA_DATA_ERROR: why = "data error"; break;
        case LZMA_BUF_ERROR: why = "buffer too small"; break;
        case LZMA_PROG_ERROR: why = "invalid arguments"; break;
        default: why = "liblzma error " + std::to_string(static_cast<int>(ret)); break;
    }
    return failure("compressing the payload: " + std::string(step) + ": " + why);
}

// The encoder's match finder reads its tables (about 11 bytes for each byte
// of dictionary) at random: in 4 KiB pages nearly every read misses the TLB,
// and the first touch of each page faults, which with several threads in one
// process contend. Large tables therefore get mappings of their own that the
// kernel may back with 2 MiB pages (transparent huge pages, asked for with
// MADV_HUGEPAGE; where they are off this changes nothing). The encoder runs
// about a tenth faster; its bytes are the same.
constexpr std::size_t huge_page = 2u << 20;
// Before each block: its mapping's length, or 0 for one from malloc.
constexpr std::size_t block_header = 16;

void* encoder_alloc(void*, std::size_t count, std::size_t size) {
    if (size != 0 && count > (SIZE_MAX - huge_page * 2) / size) return nullptr;
    const std::size_t bytes = count * size;
    if (bytes < huge_page) {
        auto* block = static_cast<unsigned char*>(std::malloc(bytes + block_header));
        if (block == nullptr) return nullptr;
        std::memset(block, 0, sizeof(std::size_t));
        return block + block_header;
    }
    // Mapped with a huge page's slack, then cut to start on a huge-page edge.
    const std::size_t length = (bytes + block_header + huge_page - 1) / huge_page * huge_page;
    void* mapped = ::mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (at + huge_page - 1) / huge_page * huge_page;
    if (start > at) ::munmap(mapped, start - at);
    if (start + length < at + length + huge_page) ::munmap(reinterpret_cast<void*>(start + length), at + huge_page - start);
    auto* block = reinterpret_cast<unsigned char*>(start);
    ::madvise(block, length, MADV_HUGEPAGE);
    std::memcpy(block, &length, sizeof length);
    return block + block_header;
}

void encoder_free(void*, void* pointer) {
    if (pointer == nullptr) return;
    auto* block = static_cast<unsigned char*>(pointer) - block_header;
    std::size_t length = 0;
    std::memcpy(&length, block, sizeof length);
    if (length == 0) std::free(block);
    else ::munmap(block, length);
}

const lzma_allocator encoder_allocator{encoder_alloc, encoder_free, nullptr};

struct IndexEnd {
    void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};

std::expected<lzma_options_lzma, Failure> lzma2_options(std::uint32_t dict_size) {
    lzma_options_lzma options{};
    // Preset 9 already has a 64 MiB dictionary; the payload's block header
    // states it whatever the preset says.
    if (lzma_lzma_preset(&options, 9)) return std::unexpected(lzma_failure("preset", LZMA_OPTIONS_ERROR));
    options.dict_size = dict_size;
    return options;
}

// One raw LZMA2 encoder writing into a spill file. Primed with bytes that
// the decoder will already hold (which must outlive it), it starts without a
// dictionary reset.
class SegmentEncoder {
public:
    static std::expected<std::unique_ptr<SegmentEncoder>, Failure> create(std::uint32_t dict_size,
                                                                          std::string_view priming) {
        auto options = lzma2_options(dict_size);
        if (!options) return std::unexpected(options.error());
        std::unique_ptr<SegmentEncoder> encoder(new SegmentEncoder);
        encoder->options_ = *options;
        if (!priming.empty()) {
            encoder->options_.preset_dict = reinterpret_cast<const std::uint8_t*>(priming.data());
            encoder->options_.preset_dict_size = static_cast<std::uint32_t>(priming.size());
        }
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &encoder->options_}, {LZMA_VLI_UNKNOWN, nullptr}};
        encoder->strm_.allocator = &encoder_allocator;
        if (lzma_ret ret = lzma_raw_encoder(&encoder->strm_, filters); ret != LZMA_OK)
            return std::unexpected(lzma_failure("encoder", ret));
        return encoder;
    }

    ~SegmentEncoder() { lzma_end(&strm_); }
    SegmentEncoder(const SegmentEncoder&) = delete;
    SegmentEncoder& operator=(const SegmentEncoder&) = delete;

    std::expected<void, Failure> feed(std::string_view in, SpillFile& out) {
        strm_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        strm_.avail_in = in.size();
        while (strm_.avail_in > 0)
            if (auto coded = code(LZMA_RUN, out); !coded) return std::unexpected(coded.error());
        return {};
    }

    std::expected<void, Failure> finish(SpillFile& out) {
        for (;;) {
            auto coded = code(LZMA_FINISH, out);
            if (!coded) return std::unexpected(coded.error());
            if (*coded) return {};
        }
    }

private:
    SegmentEncoder() = default;

    // Whether the encoder has ended.
    std::expected<bool, Failure> code(lzma_action action, SpillFile& out) {
        strm_.next_out = buffer_.data();
        strm_.avail_out = buffer_.size();
        lzma_ret ret = lzma_code(&strm_, action);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) return std::unexpected(lzma_failure("block data", ret));
        std::size_t produced = buffer_.size() - strm_.avail_out;
        if (produced > 0) {
            if (auto written = out.append(std::string_view(reinterpret_cast<const char*>(buffer_.data()), produced));
                !written)
                return std::unexpected(written.error());
        }
        return ret == LZMA_STREAM_END;
    }

    lzma_options_lzma options_{};
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(output_step);
};

std::uint64_t encoder_memory(std::uint32_t dict_size, std::uint64_t priming) {
    auto options = lzma2_options(dict_size);
    if (!options) return 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint64_t coder = lzma_raw_encoder_memusage(filters);
    if (coder == UINT64_MAX) return 0;
    return coder + priming + input_step + output_step;
}

void put_le64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

// The estimate's units: one for each byte, and these for each literal and
// each match of its parse (fitted to the encoder's time per MiB on the
// bench trees). Priming an encoder with some bytes takes about half of what
// coding them takes: its match finder takes each of them, and nothing else
// runs. Timed on the bench trees, 2 MiB at a time after 2 MiB of priming,
// it took from 0.3 to 0.65 of the coding time on the mixed tree (half at
// the median) and from 0.4 to 1.0 on the small files (0.7): a byte that
// repeats much cheapens its coding more than its priming.
constexpr std::uint64_t literal_cost = 4;
constexpr std::uint64_t match_cost = 40;
constexpr std::uint64_t priming_cost_percent = 55;
// The input is estimated in pieces of this size, each on its own, so that
// the estimate runs on all threads and depends on nothing but the piece.
constexpr std::uint64_t estimate_piece = 16 * cost_block;

std::uint32_t load_le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A quick greedy parse of `bytes` from `from` on, with a table of 2^bits
// slots holding the last position of each 4-byte string; every position
// before `from` is entered first. Calls literal(i) for each literal and
// match(i, source, length) for each match. Words are read in one byte
// order, so that every build machine finds the same parse.
template <unsigned bits, typename Literal, typename Match>
void greedy_parse(std::string_view bytes, std::size_t from, Literal literal, Match match) {
    std::vector<std::uint32_t> last(std::size_t{1} << bits, UINT32_MAX);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    auto slot = [&](std::size_t i) -> std::uint32_t& { return last[(load_le32(p + i) * 2654435761u) >> (32 - bits)]; };
    for (std::size_t i = 0; i + 4 <= std::min(from, n); ++i) slot(i) = static_cast<std::uint32_t>(i);
    for (std::size_t i = from; i < n;) {
        std::size_t length = 0;
        std::uint32_t at = UINT32_MAX;
        if (i + 4 <= n) {
            std::uint32_t& entry = slot(i);
            at = entry;
            entry = static_cast<std::uint32_t>(i);
            if (at != UINT32_MAX && load_le32(p + at) == load_le32(p + i)) {
                length = 4;
                while (i + length < n && length < 273 && p[at + length] == p[i + length]) ++length;
            }
        }
        if (length == 0) {
            literal(i);
            ++i;
            continue;
        }
        match(i, std::size_t{at}, length);
        for (std::size_t k = 1; k < length && i + k + 4 <= n; k += length > 64 ? 8 : 1)
            slot(i + k) = static_cast<std::uint32_t>(i + k);
        i += length;
    }
}

}  // namespace

void estimate_costs(std::string_view bytes, std::span<std::uint64_t> costs) {
    // A preset 9 encoder weighs every literal and, far longer, every match
    // it could code, and the parse finds about as many of each.
    std::fill(costs.begin(), costs.end(), 0);
    auto cost_at = [&](std::size_t i) -> std::uint64_t& {
        return costs[std::min<std::size_t>(i / cost_block, costs.size() - 1)];
    };
    greedy_parse<16>(
        bytes, 0, [&](std::size_t i) { cost_at(i) += 1 + literal_cost; },
        [&](std::size_t i, std::size_t, std::size_t length) { cost_at(i) += length + match_cost; });
}

std::uint64_t estimate_reach(std::string_view bytes, std::size_t cut) {
    // A larger table than estimate_costs has: the matches that count lie
    // megabytes back.
    constexpr std::size_t long_match = 16;
    std::uint64_t reach = 0;
    greedy_parse<20>(
        bytes, cut, [](std::size_t) {},
        [&](std::size_t, std::size_t source, std::size_t length) {
            if (source < cut && length >= long_match) reach += length - long_match + 1;
        });
    return reach;
}

std::uint64_t choose_priming(std::span<const Reach> reach, std::uint64_t mean) {
    // The cut in the middle: a file that comes back across one cut alone
    // does not make all of them primed further. In whole numbers, so that
    // every compiler and machine chooses the same.
    std::vector<Reach> sorted;
    for (const Reach& r : reach)
        if (r.probed > 0) sorted.push_back(r);
    const std::uint64_t steps = std::max<std::uint64_t>(mean / priming_step, 1);
    std::uint64_t wanted = 0;
    if (!sorted.empty()) {
        auto denser = [](const Reach& a, const Reach& b) { return a.bytes * b.probed < b.bytes * a.probed; };
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end(), denser);
        const Reach& typical = sorted[sorted.size() / 2];
        // steps * (bytes / probed) / (full_reach_percent / 100), rounded.
        const std::uint64_t scale = typical.probed * full_reach_percent;
        wanted = (2 * steps * typical.bytes * 100 + scale) / (2 * scale);
    }
    return std::min(std::max(wanted, least_priming_steps), steps) * priming_step;
}

std::uint32_t SegmentLayout::dictionary_of(unsigned i) const {
    if (count() == 1) return payload_dictionary_size;
    std::uint64_t wanted = std::max<std::uint64_t>(priming_of(i) + size_of(i), LZMA_DICT_SIZE_MIN);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, payload_dictionary_size));
}

SegmentLayout plan_segments(std::uint64_t size, unsigned jobs, std::span<const std::uint64_t> block_costs,
                            std::uint64_t priming) {
    SegmentLayout layout;
    layout.starts = {0, size};
    std::uint64_t fit = size / min_segment_size;
    std::uint64_t count = std::max<std::uint64_t>(std::min<std::uint64_t>(jobs, fit),
                                                  (size + max_mean_segment_size - 1) / max_mean_segment_size);
    if (jobs <= 1 || fit < 2 || count < 2) return layout;
    const std::uint64_t mean = size / count;
    layout.priming = std::min<std::uint64_t>(priming, payload_dictionary_size - mean - mean / 2);

    // The work up to each block edge; without an estimate for every block,
    // each byte counts the same.
    const std::uint64_t blocks = (size + cost_block - 1) / cost_block;
    std::vector<std::uint64_t> work(blocks + 1, 0);
    for (std::uint64_t b = 0; b < blocks; ++b)
        work[b + 1] = work[b] + (block_costs.size() == blocks ? block_costs[b]
                                                              : std::min(cost_block, size - b * cost_block));
    auto edge = [&](std::uint64_t b) { return std::min(b * cost_block, size); };
    // Priming a segment that starts at block edge b: a share of what coding
    // the same blocks would take.
    const std::uint64_t priming_blocks = (layout.priming + cost_block - 1) / cost_block;
    auto priming_work = [&](std::uint64_t b) {
        return (work[b] - work[b > priming_blocks ? b - priming_blocks : 0]) * priming_cost_percent / 100;
    };
    // Each segment stays within half and one and a half mean sizes (in whole
    // blocks, which the input's always holds that many of), which bounds its
    // encoder's memory.
    const std::uint64_t shortest = (std::max(mean / 2, min_segment_size) + cost_block - 1) / cost_block;
    const std::uint64_t longest = (mean + mean / 2) / cost_block;

    layout.starts.assign(1, 0);
    std::uint64_t b = 0;
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
        const std::uint64_t left = count - i;  // segments from this one on
        const std::uint64_t primed = i == 0 ? left - 1 : left;
        // The segments to come are primed with input like the rest.
        const std::uint64_t rest = work[blocks] - work[b];
        const std::uint64_t later_priming =
            rest / (blocks - b) * std::min(priming_blocks, blocks - b) * priming_cost_percent / 100;
        const std::uint64_t share = (rest + primed * later_priming) / left;
        // The block edge where the segment's work, its priming included,
        // comes closest to its share, within its bounds and those the
        // segments after it need.
        const std::uint64_t own_priming = i == 0 ? 0 : priming_work(b);
        const std::uint64_t low = std::max(b + shortest, blocks > (left - 1) * longest ? blocks - (left - 1) * longest : 0);
        const std::uint64_t high = std::max(low, std::min(b + longest, blocks - (left - 1) * shortest));
        std::uint64_t best = low, best_gap = UINT64_MAX;
        for (std::uint64_t e = low; e <= high; ++e) {
            std::uint64_t cost = work[e] - work[b] + own_priming;
            std::uint64_t gap = cost > share ? cost - share : share - cost;
            if (gap < best_gap) best = e, best_gap = gap;
        }
        b = best;
        layout.starts.push_back(edge(b));
    }
    layout.starts.push_back(size);
    return layout;
}

CompressionPlan plan_threads(unsigned segments, unsigned jobs, unsigned cores,
                             const std::optional<AvailableMemory>& available, std::uint64_t per_encoder) {
    CompressionPlan plan;
    plan.segments = std::max(segments, 1u);
    plan.threads = std::min({plan.segments, std::max(jobs, 1u), std::max(cores, 1u)});
    plan.encoder_memory = per_encoder;
    plan.available_memory = available;
    if (available && per_encoder > 0) {
        // Four fifths of what is left: the rest of the build, and everything
        // else the machine or the cgroup runs, need some too.
        std::uint64_t fit = std::max<std::uint64_t>(available->bytes / 5 * 4 / per_encoder, 1);
        if (fit < plan.threads) {
            plan.threads = static_cast<unsigned>(fit);
            plan.memory_limited = true;
        }
    }
    return plan;
}

struct PayloadCompressor::State {
    unsigned jobs = 1;
    std::string work_dir;
    std::uint64_t expected_size = 0;
    CompressHooks hooks;
    std::uint64_t crc = 0;
    std::uint64_t size = 0;
    bool finished = false;
    // One job: the input goes straight into the one encoder.
    std::unique_ptr<SegmentEncoder> encoder;
    // More: the input waits in a file until its size, and with it the
    // segments, are known; then it is read through a mapping, where the
    // file system gives one.
    std::optional<SpillFile> input;
    std::string_view mapped;
    std::vector<std::optional<SpillFile>> outputs;
    SegmentLayout layout;
    CompressionPlan plan;

    void report(std::uint64_t done, std::uint64_t total) const {
        if (hooks.progress) hooks.progress(std::min(done, total), total);
    }
    // `length` bytes of the input from `offset`: straight from its mapping,
    // or else read into `scratch`.
    std::expected<std::string_view, Failure> input_bytes(std::uint64_t offset, std::uint64_t length,
                                                         std::string& scratch) const {
        if (length == 0) return std::string_view{};
        if (!mapped.empty()) return mapped.substr(offset, length);
        scratch.resize(length);
        if (auto read = input->read(offset, scratch); !read) return std::unexpected(read.error());
        return std::string_view(scratch);
    }
    std::expected<void, Failure> compress_in_segments();
    std::expected<void, Failure> compress_segment(unsigned i, std::atomic<std::uint64_t>& done,
                                                  const std::atomic<bool>& stop);
    std::expected<std::uint64_t, Failure> write_stream(const ByteSink& out) const;
};

PayloadCompressor::PayloadCompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
PayloadCompressor::PayloadCompressor(PayloadCompressor&&) noexcept = default;
PayloadCompressor& PayloadCompressor::operator=(PayloadCompressor&&) noexcept = default;
PayloadCompressor::~PayloadCompressor() = default;

std::expected<PayloadCompressor, Failure> PayloadCompressor::create(unsigned jobs, const std::string& work_dir,
                                                                    CompressHooks hooks) {
    auto state = std::make_unique<State>();
    state->jobs = std::clamp(jobs, 1u, max_jobs);
    state->work_dir = work_dir;
    state->hooks = std::move(hooks);
    if (state->jobs == 1) {
        auto output = SpillFile::create(work_dir);
        if (!output) return std::unexpected(output.error());
        state->outputs.emplace_back(std::move(*output));
        auto encoder = SegmentEncoder::create(payload_dictionary_size, {});
        if (!encoder) return std::unexpected(encoder.error());
        state->encoder = std::move(*encoder);
        state->plan = plan_threads(1, 1, 1, std::nullopt, encoder_memory(payload_dictionary_size, 0));
        if (state->hooks.started) state->hooks.started(state->plan);
    } else {
        auto input = SpillFile::create(work_dir);
        if (!input) return std::unexpected(input.error());
        state->input.emplace(std::move(*input));
    }
    return PayloadCompressor(std::move(state));
}

void PayloadCompressor::expect_size(std::uint64_t size) { state_->expected_size = size; }

std::expected<void, Failure> PayloadCompressor::write(std::string_view bytes) {
    State& s = *state_;
    if (s.finished) return std::unexpected(failure("compressing the payload: input after the end"));
    s.crc = lzma_crc64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), s.crc);
    if (s.input) {
        if (auto spilled = s.input->append(bytes); !spilled) return spilled;
        s.size += bytes.size();
        return {};
    }
    while (!bytes.empty()) {
        std::string_view step = bytes.substr(0, input_step);
        if (auto fed = s.encoder->feed(step, *s.outputs[0]); !fed) return fed;
        s.size += step.size();
        bytes.remove_prefix(step.size());
        s.report(s.size, std::max(s.expected_size, s.size));
    }
    return {};
}

std::expected<void, Failure> PayloadCompressor::State::compress_segment(unsigned i, std::atomic<std::uint64_t>& done,
                                                                        const std::atomic<bool>& stop) {
    const std::uint64_t start = layout.starts[i], end = layout.starts[i + 1];
    const std::uint32_t dictionary = layout.dictionary_of(i);
    std::string scratch;  // outlives the encoder, which may hold its priming
    auto priming = input_bytes(start - layout.priming_of(i), layout.priming_of(i), scratch);
    if (!priming) return std::unexpected(priming.error());
    auto output = SpillFile::create(work_dir);
    if (!output) return std::unexpected(output.error());
    auto encoder = SegmentEncoder::create(dictionary, *priming);
    if (!encoder) return std::unexpected(encoder.error());
    std::string chunk;
    for (std::uint64_t at = start, step = 0; at < end && !stop; at += step) {
        step = std::min<std::uint64_t>(input_step, end - at);
        auto bytes = input_bytes(at, step, chunk);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto fed = (*encoder)->feed(*bytes, *output); !fed) return fed;
        done += step;
    }
    if (stop) return {};
    if (auto ended = (*encoder)->finish(*output); !ended) return ended;
    outputs[i].emplace(std::move(*output));
    return {};
}

namespace {

// Runs `item(i)` for each i of `order` on up to `threads` threads, each
// taking the next item when it is done with one; stops at the first failure.
// `tick` is called on this thread now and then while they run.
std::expected<void, Failure> run_items(unsigned threads, const std::vector<unsigned>& order,
                                       const std::function<std::expected<void, Failure>(unsigned, const std::atomic<bool>&)>& item,
                                       const std::function<void()>& tick) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = threads;
    std::optional<Failure> failed;
    auto work = [&] {
        for (std::size_t k; !stop && (k = next++) < order.size();) {
            std::expected<void, Failure> result;
            try {
                result = item(order[k], stop);
            } catch (const std::bad_alloc&) {
                result = std::unexpected(lzma_failure("part " + std::to_string(order[k] + 1), LZMA_MEM_ERROR));
            }
            if (!result) {
                std::lock_guard lock(mutex);
                if (!failed) failed = result.error();
                stop = true;
            }
        }
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    };
    std::vector<std::thread> started;
    for (unsigned t = 0; t < threads; ++t) {
        try {
            started.emplace_back(work);
        } catch (const std::system_error& error) {
            // The threads that did start do all the items.
            std::lock_guard lock(mutex);
            running -= threads - t;
            if (t == 0) {
                failed = failure(std::string("compressing the payload: cannot start a thread: ") + error.what());
                stop = true;
            }
            break;
        }
    }
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            changed.wait_for(lock, std::chrono::milliseconds(200));
            lock.unlock();
            if (tick) tick();
            lock.lock();
        }
    }
    for (std::thread& thread : started) thread.join();
    if (failed) return std::unexpected(*failed);
    return {};
}

}  // namespace

std::expected<void, Failure> PayloadCompressor::State::compress_in_segments() {
    const std::uint64_t total = input->size();
    const unsigned cores = available_cores();
    if (auto view = input->view()) mapped = *view;

    // First, side by side on all threads: the estimate of the work, piece
    // by piece, and how much each segment draws on the bytes before its cut,
    // measured where the cuts fall when every byte counts the same, which
    // decides the priming.
    const std::uint64_t blocks = (total + cost_block - 1) / cost_block;
    std::vector<std::uint64_t> costs(blocks, 0);
    const SegmentLayout even = plan_segments(total, jobs, {});
    const unsigned cuts = even.count() - 1;
    const std::uint64_t mean = total / even.count();
    std::vector<Reach> reach(cuts);
    const auto pieces = static_cast<unsigned>((total + estimate_piece - 1) / estimate_piece);
    std::vector<unsigned> items(cuts + pieces);
    for (unsigned k = 0; k < items.size(); ++k) items[k] = k;
    auto measure = [&](unsigned k, const std::atomic<bool>&) -> std::expected<void, Failure> {
        std::string scratch;
        if (k < cuts) {
            const std::uint64_t start = even.starts[k + 1];
            const std::uint64_t before = std::min(start, mean);
            const std::uint64_t probe = std::min(even.size_of(k + 1), reach_probe);
            auto bytes = input_bytes(start - before, before + probe, scratch);
            if (!bytes) return std::unexpected(bytes.error());
            reach[k] = {estimate_reach(*bytes, before), probe};
            return {};
        }
        const std::uint64_t at = std::uint64_t{k - cuts} * estimate_piece;
        auto piece = input_bytes(at, std::min(estimate_piece, total - at), scratch);
        if (!piece) return std::unexpected(piece.error());
        estimate_costs(*piece, std::span(costs).subspan(at / cost_block, (piece->size() + cost_block - 1) / cost_block));
        return {};
    };
    // A cut's measure holds its bytes and the parse's table.
    const std::uint64_t per_item = cuts > 0 ? mean + reach_probe + (std::uint64_t{4} << 20) : estimate_piece;
    const unsigned threads =
        plan_threads(static_cast<unsigned>(std::max<std::size_t>(items.size(), 1)), jobs, cores, available_memory(), per_item)
            .threads;
    if (auto measured = run_items(threads, items, measure, {}); !measured) return measured;
    layout = plan_segments(total, jobs, costs, cuts > 0 ? choose_priming(reach, mean) : 0);

    // The segments then, the costliest first when the threads take turns,
    // so that none is left to run alone at the end.
    const unsigned segments = layout.count();
    std::uint64_t need = 0;
    std::uint32_t dictionary = 0;
    std::vector<std::uint64_t> work(segments, 0);
    for (unsigned i = 0; i < segments; ++i) {
        need = std::max(need, encoder_memory(layout.dictionary_of(i), layout.priming_of(i)));
        dictionary = std::max(dictionary, layout.dictionary_of(i));
        for (std::uint64_t b = layout.starts[i] / cost_block; b * cost_block < layout.starts[i + 1]; ++b)
            work[i] += costs[b];
        for (std::uint64_t b = (layout.starts[i] - layout.priming_of(i)) / cost_block; b < layout.starts[i] / cost_block; ++b)
            work[i] += costs[b] * priming_cost_percent / 100;
    }
    plan = plan_threads(segments, jobs, cores, available_memory(), need);
    plan.dictionary = dictionary;
    plan.priming = segments > 1 ? layout.priming : 0;
    if (hooks.started) hooks.started(plan);
    std::vector<unsigned> order(segments);
    for (unsigned i = 0; i < segments; ++i) order[i] = i;
    if (segments > plan.threads)
        std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return work[a] > work[b]; });
    outputs.clear();
    outputs.resize(segments);
    std::vector<std::atomic<std::uint64_t>> done(segments);
    auto compress = [&](unsigned i, const std::atomic<bool>& stop) { return compress_segment(i, done[i], stop); };
    auto tick = [&] {
        std::uint64_t sum = 0;
        for (const auto& d : done) sum += d;
        report(sum, total);
    };
    return run_items(plan.threads, order, compress, tick);
}

std::expected<std::uint64_t, Failure> PayloadCompressor::State::write_stream(const ByteSink& out) const {
    // Every segment but the last gives up its end marker, a single zero byte.
    std::uint64_t body = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const SpillFile& segment = *outputs[i];
        if (i + 1 == outputs.size()) {
            body += segment.size();
            continue;
        }
        char last = 1;
        if (segment.size() > 0)
            if (auto read = segment.read(segment.size() - 1, std::span<char>(&last, 1)); !read)
                return std::unexpected(read.error());
        if (last != 0) return std::unexpected(failure("compressing the payload: a segment ends without its marker"));
        body += segment.size() - 1;
    }

    auto options = lzma2_options(payload_dictionary_size);
    if (!options) return std::unexpected(options.error());
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    block.compressed_size = body;
    block.uncompressed_size = size;
    if (lzma_ret ret = lzma_block_header_size(&block); ret != LZMA_OK)
        return std::unexpected(lzma_failure("block header size", ret));
    std::string head(LZMA_STREAM_HEADER_SIZE + block.header_size, '\0');
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    auto* head_bytes = reinterpret_cast<std::uint8_t*>(head.data());
    if (lzma_ret ret = lzma_stream_header_encode(&flags, head_bytes); ret != LZMA_OK)
        return std::unexpected(lzma_failure("stream header", ret));
    if (lzma_ret ret = lzma_block_header_encode(&block, head_bytes + LZMA_STREAM_HEADER_SIZE); ret != LZMA_OK)
        return std::unexpected(lzma_failure("block header", ret));

    std::unique_ptr<lzma_index, IndexEnd> index(lzma_index_init(nullptr));
    if (!index) return std::unexpected(lzma_failure("index", LZMA_MEM_ERROR));
    if (lzma_ret ret = lzma_index_append(index.get(), nullptr, lzma_block_unpadded_size(&block), size);
        ret != LZMA_OK)
        return std::unexpected(lzma_failure("index record", ret));
    std::string tail((4 - body % 4) % 4, '\0');  // block padding
    put_le64(tail, crc);
    std::size_t index_at = tail.size();
    tail.resize(index_at + lzma_index_size(index.get()) + LZMA_STREAM_HEADER_SIZE);
    auto* tail_bytes = reinterpret_cast<std::uint8_t*>(tail.data());
    std::size_t index_pos = index_at;
    if (lzma_ret ret = lzma_index_buffer_encode(index.get(), tail_bytes, &index_pos, tail.size()); ret != LZMA_OK)
        return std::unexpected(lzma_failure("index encoding", ret));
    flags.backward_size = lzma_index_size(index.get());
    if (lzma_ret ret = lzma_stream_footer_encode(&flags, tail_bytes + index_pos); ret != LZMA_OK)
        return std::unexpected(lzma_failure("stream footer", ret));

    if (auto written = out(head); !written) return std::unexpected(written.error());
    std::string chunk;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const SpillFile& segment = *outputs[i];
        std::uint64_t length = i + 1 == outputs.size() ? segment.size() : segment.size() - 1;
        for (std::uint64_t at = 0; at < length; at += chunk.size()) {
            chunk.resize(std::min<std::uint64_t>(input_step, length - at));
            if (auto read = segment.read(at, chunk); !read) return std::unexpected(read.error());
            if (auto written = out(chunk); !written) return std::unexpected(written.error());
        }
    }
    if (auto written = out(tail); !written) return std::unexpected(written.error());
    return head.size() + body + tail.size();
}

std::expected<CompressedPayload, Failure> PayloadCompressor::finish(const ByteSink& out) {
    State& s = *state_;
    if (s.finished) return std::unexpected(failure("compressing the payload: finished twice"));
    s.finished = true;
    if (s.encoder) {
        if (auto ended = s.encoder->finish(*s.outputs[0]); !ended) return std::unexpected(ended.error());
        s.encoder.reset();
    } else if (auto compressed = s.compress_in_segments(); !compressed) {
        return std::unexpected(compressed.error());
    }
    s.report(s.size, s.size);
    auto written = s.write_stream(out);
    if (!written) return std::unexpected(written.error());
    return CompressedPayload{*written, s.size, s.plan};
}

std::expected<std::string, Failure> xz_compress(std::string_view data, const Progress& progress, unsigned jobs) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    auto compressor = PayloadCompressor::create(jobs, dir, {progress, {}});
    if (!compressor) return std::unexpected(compressor.error());
    compressor->expect_size(data.size());
    if (auto written = compressor->write(data); !written) return std::unexpected(written.error());
    std::string stream;
    auto done = compressor->finish([&](std::string_view bytes) -> std::expected<void, Failure> {
        stream += bytes;
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return stream;
}

}  // namespace quibor::pack
