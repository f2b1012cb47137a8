#include "builder/compression/xz_encoder.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

// The dictionary of a segment's encoder. One segment keeps the payload's
// 64 MiB, so that its bytes are those of a plain single encoder. Several get
// just enough for their priming and their own data: a larger one finds
// nothing more, but its match finder costs memory and time.
std::uint32_t segment_dictionary(unsigned segments, std::uint64_t segment_size, std::uint64_t priming) {
    if (segments == 1) return payload_dictionary_size;
    std::uint64_t wanted = std::max<std::uint64_t>(segment_size + priming, LZMA_DICT_SIZE_MIN);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, payload_dictionary_size));
}

// One raw LZMA2 encoder writing into a spill file. Primed with bytes that
// the decoder will already hold, it starts without a dictionary reset.
class SegmentEncoder {
public:
    static std::expected<std::unique_ptr<SegmentEncoder>, Failure> create(std::uint32_t dict_size,
                                                                          std::string priming) {
        auto options = lzma2_options(dict_size);
        if (!options) return std::unexpected(options.error());
        std::unique_ptr<SegmentEncoder> encoder(new SegmentEncoder);
        encoder->options_ = *options;
        encoder->priming_ = std::move(priming);
        if (!encoder->priming_.empty()) {
            encoder->options_.preset_dict = reinterpret_cast<const std::uint8_t*>(encoder->priming_.data());
            encoder->options_.preset_dict_size = static_cast<std::uint32_t>(encoder->priming_.size());
        }
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &encoder->options_}, {LZMA_VLI_UNKNOWN, nullptr}};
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
    std::string priming_;  // the encoder reads it while it starts; kept as long as the encoder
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

// Where segment `i` of `segments` begins; tar blocks stay whole.
std::uint64_t segment_start(std::uint64_t total, unsigned segments, unsigned i) {
    if (i == 0) return 0;
    if (i >= segments) return total;
    return total / segments * i / tar_block * tar_block;
}

}  // namespace

unsigned segment_count(std::uint64_t size, unsigned jobs) {
    std::uint64_t fit = std::max<std::uint64_t>(size / min_segment_size, 1);
    return static_cast<unsigned>(std::min<std::uint64_t>(std::max(jobs, 1u), fit));
}

CompressionPlan plan_threads(unsigned segments, unsigned cores, std::optional<std::uint64_t> available,
                             std::uint64_t per_encoder) {
    CompressionPlan plan;
    plan.segments = std::max(segments, 1u);
    plan.threads = std::min(plan.segments, std::max(cores, 1u));
    plan.encoder_memory = per_encoder;
    plan.available_memory = available;
    if (available && per_encoder > 0) {
        // Three quarters of what is available: the rest of the build, and
        // everything else on the machine, need some too.
        std::uint64_t fit = std::max<std::uint64_t>(*available / 4 * 3 / per_encoder, 1);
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
    // segments, are known.
    std::optional<SpillFile> input;
    std::vector<std::optional<SpillFile>> outputs;
    CompressionPlan plan;

    void report(std::uint64_t done, std::uint64_t total) const {
        if (hooks.progress) hooks.progress(std::min(done, total), total);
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
        state->plan = plan_threads(1, 1, std::nullopt, encoder_memory(payload_dictionary_size, 0));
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
    std::uint64_t total = input->size();
    std::uint64_t start = segment_start(total, plan.segments, i);
    std::uint64_t end = segment_start(total, plan.segments, i + 1);
    std::uint64_t prime_from = start - std::min(start, segment_priming);
    std::string priming(start - prime_from, '\0');
    if (auto read = input->read(prime_from, priming); !read) return read;
    auto output = SpillFile::create(work_dir);
    if (!output) return std::unexpected(output.error());
    auto encoder = SegmentEncoder::create(segment_dictionary(plan.segments, end - start, priming.size()),
                                          std::move(priming));
    if (!encoder) return std::unexpected(encoder.error());
    std::string chunk;
    for (std::uint64_t at = start; at < end && !stop; at += chunk.size()) {
        chunk.resize(std::min<std::uint64_t>(input_step, end - at));
        if (auto read = input->read(at, chunk); !read) return read;
        if (auto fed = (*encoder)->feed(chunk, *output); !fed) return fed;
        done += chunk.size();
    }
    if (stop) return {};
    if (auto ended = (*encoder)->finish(*output); !ended) return ended;
    outputs[i].emplace(std::move(*output));
    return {};
}

std::expected<void, Failure> PayloadCompressor::State::compress_in_segments() {
    std::uint64_t total = input->size();
    unsigned segments = segment_count(total, jobs);
    std::uint64_t largest = 0;
    for (unsigned i = 0; i < segments; ++i)
        largest = std::max(largest, segment_start(total, segments, i + 1) - segment_start(total, segments, i));
    std::uint64_t priming = segments == 1 ? 0 : segment_priming;
    plan = plan_threads(segments, available_cores(), available_memory(),
                        encoder_memory(segment_dictionary(segments, largest, priming), priming));
    if (hooks.started) hooks.started(plan);
    outputs.clear();
    outputs.resize(segments);

    std::vector<std::atomic<std::uint64_t>> done(segments);
    std::atomic<unsigned> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = plan.threads;
    std::optional<Failure> failed;
    auto work = [&] {
        for (unsigned i; !stop && (i = next++) < segments;) {
            std::expected<void, Failure> result;
            try {
                result = compress_segment(i, done[i], stop);
            } catch (const std::bad_alloc&) {
                result = std::unexpected(lzma_failure("segment " + std::to_string(i + 1), LZMA_MEM_ERROR));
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
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < plan.threads; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error& error) {
            // The threads that did start do all the segments.
            std::lock_guard lock(mutex);
            running -= plan.threads - t;
            if (t == 0) {
                failed = failure(std::string("compressing the payload: cannot start a thread: ") + error.what());
                stop = true;
            }
            break;
        }
    }
    {
        // The progress is told from this thread only.
        std::unique_lock lock(mutex);
        while (running > 0) {
            changed.wait_for(lock, std::chrono::milliseconds(200));
            std::uint64_t sum = 0;
            for (const auto& d : done) sum += d;
            lock.unlock();
            report(sum, total);
            lock.lock();
        }
    }
    for (std::thread& thread : threads) thread.join();
    if (failed) return std::unexpected(*failed);
    return {};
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
