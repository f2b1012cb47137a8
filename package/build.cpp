/*
 * Builds a package from a script, build info and either a folder tree or a ready tar archive.
 * build_package loads and checks the small inputs, lets payload_item compress and hash the
 * archive, scrambles the digest and script, and then generates, links and publishes the
 * executable. Intermediate files live in one temporary directory that must outlast the publishing
 * step. The first failure is returned at once, and format_summary turns the result of a successful
 * build into text.
 */
#include "package/build.h"

#include <cstdlib>

#include "package/files.h"
#include "package/image_source.h"
#include "package/link.h"
#include "package/scramble.h"
#include "package/tar_check.h"
#include "package/tar_writer.h"

namespace quibor::pack {
namespace {

// A given key is used unchanged, which makes the scrambled items repeatable. build_package calls
// this once per key, so the digest and script keys are drawn separately.
std::expected<Key, Failure> given_or_random(const std::optional<Key>& key) {
    if (key) return *key;
    return random_key();
}

// The result of payload_item. The hash covers the compressed stream, not the tar archive inside
// it.
struct Payload {
    CompressedPayload compressed;
    std::size_t members = 0;
    Digest sha256{};
};

std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " MiB"; }

// The tar stream goes into the compressor as it is made, and the .xz stream
// into the payload item's file, hashed on its way.
std::expected<Payload, Failure> payload_item(const Options& options, const BuildHooks& hooks, const TempDir& temp,
                                             const std::string& path) {
    CompressHooks compress_hooks;
    compress_hooks.progress = hooks.progress;
    compress_hooks.started = [&](const CompressionPlan& plan) {
        // The warn and compression_started hooks may be empty, so each is tested before its call.
        // An unknown amount of available memory is printed as 0 MiB.
        if (plan.memory_limited && hooks.warn)
            hooks.warn("note: compressing " + std::to_string(plan.segments) + " segments on " +
                       std::to_string(plan.threads) + (plan.threads == 1 ? " thread" : " threads") +
                       " for lack of memory: each needs about " + mebibytes(plan.encoder_memory) + ", " +
                       mebibytes(plan.available_memory.value_or(0)) + " are available");
        if (hooks.compression_started) hooks.compression_started(plan);
    };
    auto compressor = PayloadCompressor::create(options.jobs.value_or(1), temp.path(), std::move(compress_hooks));
    if (!compressor) return std::unexpected(compressor.error());
    // Both branches below push their tar bytes through this one function, so a compressor failure
    // reaches either of them as the result of the write.
    auto feed = [&](std::string_view bytes) { return compressor->write(bytes); };

    Payload payload;
    if (options.tree) {
        // The variable matters only when the archive is made here; a ready archive is compressed
        // byte for byte and keeps the times it already has.
        auto epoch = source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
        if (!epoch) return std::unexpected(epoch.error());
        auto archive = stream_archive_tree(*options.tree, *epoch, feed,
                                           [&](std::uint64_t size) { compressor->expect_size(size); });
        if (!archive) return std::unexpected(archive.error());
        payload.members = archive->members;
    } else {
        // A ready archive is checked whole, and exactly the checked bytes
        // are compressed.
        auto bytes = read_file(*options.tar);
        if (!bytes) return std::unexpected(bytes.error());
        auto members = check_archive(*bytes, *options.tar);
        if (!members) return std::unexpected(members.error());
        payload.members = *members;
        compressor->expect_size(bytes->size());
        if (auto fed = feed(*bytes); !fed) return std::unexpected(fed.error());
    }

    auto file = SpillFile::create_at(path);
    if (!file) return std::unexpected(file.error());
    Sha256 hash;
    // The same chunks go to the hash and to the file, in the same order. The hash is finished only
    // after the compressor has succeeded, so it describes the complete payload file.
    auto compressed = compressor->finish([&](std::string_view bytes) {
        hash.update(bytes);
        return file->append(bytes);
    });
    if (!compressed) return std::unexpected(compressed.error());
    payload.compressed = *compressed;
    payload.sha256 = hash.finish();
    return payload;
}

}  // namespace

// An unset or empty variable yields no value, which is different from "0", a valid time of zero
// seconds. Signs, spaces and fractions are refused.
std::expected<std::optional<std::uint64_t>, Failure> source_date_epoch(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string_view text = value;
    std::uint64_t seconds = 0;
    for (char c : text) {
        // The limit is tested before the digit is added: seconds may be at most
        // 1844674407370955160, because ten times that plus 9 still fits in 64 bits.
        if (c < '0' || c > '9' || seconds > (UINT64_MAX - 9) / 10)
            return std::unexpected(
                failure("SOURCE_DATE_EPOCH: \"" + std::string(text) + "\" is not a decimal number of seconds"));
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return seconds;
}

std::expected<Summary, Failure> build_package(const Options& options, const BuildHooks& hooks) {
    // Everything that can fail cheaply is checked before the compression.
    auto script = read_file(options.script);
    if (!script) return std::unexpected(script.error());
    if (auto bad = first_ill_formed_utf8(*script)) {
        // The same description serves as the error or, when the option allows such scripts, as a
        // warning. In the second case the script goes on into its item with its bytes unchanged.
        std::string what = options.script + ": not UTF-8 (ill-formed sequence at byte " + std::to_string(*bad) + ")";
        if (!options.allow_non_utf8_script)
            return std::unexpected(failure(what + "; use --allow-non-utf8-script to accept it"));
        if (hooks.warn) hooks.warn("warning: " + what + "; the package will replace ill-formed parts with U+FFFD");
    }
    auto build_info = read_file(options.build_info);
    if (!build_info) return std::unexpected(build_info.error());
    auto library = runner_library(options.target);
    if (!library) return std::unexpected(library.error());
    std::string cxx;
    if (options.cxx) {
        cxx = *options.cxx;
    } else {
        auto found = default_compiler(options.target);
        if (!found) return std::unexpected(found.error());
        cxx = std::move(*found);
    }
    auto digest_key = given_or_random(options.digest_key);
    if (!digest_key) return std::unexpected(digest_key.error());
    auto script_key = given_or_random(options.script_key);
    if (!script_key) return std::unexpected(script_key.error());

    // Owns the payload, the generated source and the linked file. Its destructor removes them on
    // every return below, so nothing may refer to these paths after build_package ends.
    auto temp = TempDir::create();
    if (!temp) return std::unexpected(temp.error());
    std::string payload_path = temp->file("payload_item.xz");
    auto payload = payload_item(options, hooks, *temp, payload_path);
    if (!payload) return std::unexpected(payload.error());

    ImageItems items;
    items.payload_file = FileItem{payload_path, payload->compressed.size};
    items.digest_key = *digest_key;
    items.script_key = *script_key;
    // A ready digest item wins and is stored as given, without any check. Otherwise the digest
    // from the options is scrambled, and without one the SHA-256 of the compressed payload is
    // used.
    if (options.digest_item) {
        items.digest_item = *options.digest_item;
    } else {
        items.digest_item = scramble_digest(options.digest ? *options.digest : payload->sha256, *digest_key);
    }
    items.script_item = xor_with_key(*script, *script_key);
    items.build_info = std::move(*build_info);

    auto source = write_image_source(items, *temp);
    if (!source) return std::unexpected(source.error());
    std::string linked = temp->file("package");
    if (auto done = link_package(cxx, *source, *library, linked); !done) return std::unexpected(done.error());
    // The output path is first used here, after the link has succeeded, so a failure in any
    // earlier step leaves an existing output file alone.
    if (auto published = publish_executable_file(options.output, linked); !published)
        return std::unexpected(published.error());

    Summary summary;
    summary.digest_item_size = items.digest_item.size();
    summary.script_item_size = items.script_item.size();
    summary.payload_item_size = payload->compressed.size;
    summary.build_info_size = items.build_info.size();
    summary.archive_size = payload->compressed.archive_size;
    summary.compression = payload->compressed.plan;
    summary.members = payload->members;
    // The text is decoded back from the finished item, so it shows what the item really yields,
    // also when the item was supplied ready-made. An item that is not hexadecimal leaves it
    // without a value.
    summary.digest_text = descramble_digest(items.digest_item, items.digest_key);
    summary.target = options.target;
    summary.output = options.output;
    return summary;
}

std::string format_summary(const Summary& s) {
    // Only a count of exactly 1 takes the singular, so zero gives "0 bytes".
    auto bytes = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    std::string out;
    out += "digest item:  " + bytes(s.digest_item_size) + "\n";
    out += "script item:  " + bytes(s.script_item_size) + "\n";
    out += "payload item: " + bytes(s.payload_item_size) + " (xz of a " + std::to_string(s.archive_size) +
           "-byte tar archive)\n";
    out += "segments:     " + std::to_string(s.compression.segments) + " (compressed on " +
           std::to_string(s.compression.threads) + (s.compression.threads == 1 ? " thread" : " threads") +
           (s.compression.memory_limited ? ", fewer for lack of memory" : "") + ")\n";
    out += "build info:   " + bytes(s.build_info_size) + "\n";
    out += "digest text:  " +
           (s.digest_text ? *s.digest_text : std::string("none (the digest item is not hexadecimal)")) + "\n";
    out += "members:      " + std::to_string(s.members) + "\n";
    out += "target:       " + std::string(target_name(s.target)) + "\n";
    out += "output:       " + s.output + "\n";
    return out;
}

}  // namespace quibor::pack
