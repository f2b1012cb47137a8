/*
 * Turns an application tree or a ready tar archive, a script and build info into one executable
 * package. The inputs, the target's runner or the compiler, and the signer are checked first,
 * because compression comes next and costs the most. The archive is then streamed through the
 * compressor into a temporary .xz file, whose hash feeds the key derivation. The keys hide the
 * digest and script items, and all items are put into a prebuilt runner or linked with the runner
 * library. The result is checked, signed if a signer was found, and only then published. What was
 * built is returned as a summary, which two formatters turn into JSON or readable text.
 */
#include "builder/build.h"

#include <cstdlib>

#include "builder/cleanup/cleanup.h"
#include "builder/files/files.h"
#include "format/shown_text.h"
#include "builder/image/image_source.h"
#include "builder/image/placement.h"
#include "common/json.h"
#include "builder/link/link.h"
#include "format/scramble.h"
#include "builder/image/keys.h"
#include "common/sha256.h"
#include "format/tar_check.h"
#include "builder/archive/tar_writer.h"
#include "builder/sign/signer.h"

namespace quibor::pack {
namespace {

// A given key, else a random one with --random-keys, else the derived one.
std::expected<Key, Failure> chosen_key(const std::optional<Key>& given, bool random, const Key& derived) {
    if (given) return *given;
    if (random) return random_key();
    return derived;
}

// Must test in the same order as chosen_key, or the summary would name the wrong source for a key.
// The views point to string literals, so they stay valid in a summary that outlives the options.
std::string_view key_origin(const std::optional<Key>& given, bool random) {
    if (given) return "given";
    return random ? "random" : "derived from the inputs";
}

// The checks that need no compression: writing the output destroys none of
// the inputs.
std::expected<void, Failure> check_output(const Options& options) {
    struct Input {
        std::string_view option;
        const std::optional<std::string>& path;
    };
    // Wrapped in optionals so that the table can treat these two like --tar and --cxx, which may
    // be absent; the names keep them alive while the table refers to them.
    const std::optional<std::string> script = options.script, build_info = options.build_info;
    const Input inputs[] = {{"--script", script}, {"--build-info", build_info}, {"--tar", options.tar},
                            {"--cxx", options.cxx}};
    for (const Input& input : inputs) {
        if (input.path && same_file(options.output, *input.path))
            return std::unexpected(failure("-o " + shown_text(options.output) + " is the " + std::string(input.option) +
                                           " input; writing the package would destroy it"));
    }
    // The tree walk takes every entry it finds, so a package left there by an earlier build would
    // be archived into the next one.
    if (options.tree && lies_inside(options.output, *options.tree))
        return std::unexpected(failure("-o " + shown_text(options.output) + " lies inside --tree " +
                                       shown_text(*options.tree) + "; the package must not be part of its payload"));
    return {};
}

// What the compression step hands on. The hash is that of the compressed .xz bytes, not of the tar
// archive, and for a tree the member count includes the root directory's own entry.
struct Payload {
    CompressedPayload compressed;
    std::size_t members = 0;
    Digest sha256{};
};

// Rounds to the nearest MiB by adding half of one before the shift: 1572864 bytes (1.5 MiB) give
// "2 MiB", 524287 bytes give "0 MiB".
std::string mebibytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 19)) >> 20) + " MiB"; }

// The tar stream goes into the compressor as it is made, and the .xz stream
// into the payload item's file, hashed on its way.
std::expected<Payload, Failure> payload_item(const Options& options, const BuildHooks& hooks, const TempDir& temp,
                                             const std::string& path) {
    CompressHooks compress_hooks;
    compress_hooks.progress = hooks.progress;
    // Runs when the compressor has settled its plan, and puts the memory note before the caller's
    // own hook. The note reads available_memory without a test, so a plan marked memory_limited
    // has to carry it.
    compress_hooks.started = [&](const CompressionPlan& plan) {
        if (plan.memory_limited && hooks.warn)
            hooks.warn("note: compressing " + std::to_string(plan.segments) + " segments on " +
                       std::to_string(plan.threads) + (plan.threads == 1 ? " thread" : " threads") +
                       " for lack of memory: each needs about " + mebibytes(plan.encoder_memory) + ", " +
                       mebibytes(plan.available_memory->bytes) + " are available (" + plan.available_memory->source +
                       ")");
        if (hooks.compression_started) hooks.compression_started(plan);
    };
    // Without a job count the compressor is asked for one job. The hooks are moved in here, so
    // they must be complete by now.
    auto compressor = PayloadCompressor::create(options.jobs.value_or(1), temp.path(), std::move(compress_hooks));
    if (!compressor) return std::unexpected(compressor.error());
    auto feed = [&](std::string_view bytes) { return compressor->write(bytes); };

    Payload payload;
    if (options.tree) {
        // Parsed for a tree alone, since a ready archive keeps the times it has. The value is an
        // upper limit on member times: with the default time of 0 it changes nothing, and it takes
        // effect when the files' own times are kept.
        auto epoch = source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
        if (!epoch) return std::unexpected(epoch.error());
        // The size callback runs before the first piece is fed, so the compressor knows the total
        // before it gets data. A failed write comes back through feed and stops the tree walk.
        auto archive = stream_archive_tree(*options.tree, TreeRules{*epoch, options.keep_modes, options.keep_file_times}, feed,
                                           [&](std::uint64_t size) { compressor->expect_size(size); });
        if (!archive) return std::unexpected(archive.error());
        payload.members = archive->members;
    } else {
        // A ready archive is checked whole, and exactly the checked bytes
        // are compressed: its modes must be ones a tree gives, as they are
        // not rewritten.
        auto bytes = read_file(*options.tar);
        if (!bytes) return std::unexpected(bytes.error());
        auto members = check_archive(*bytes, *options.tar, {}, ArchiveRules{.tree_modes = !options.keep_modes});
        if (!members) return std::unexpected(members.error());
        payload.members = *members;
        // Announced before the first write, the same order as on the tree path.
        compressor->expect_size(bytes->size());
        if (auto fed = feed(*bytes); !fed) return std::unexpected(fed.error());
    }

    // Created only after all input has been fed, so a bad tree or archive fails before the item's
    // file exists.
    auto file = SpillFile::create_at(path);
    if (!file) return std::unexpected(file.error());
    Sha256 hash;
    // The hash sees the same pieces in the same order as the file, so it describes the stored item
    // without reading it back.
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

std::expected<std::optional<std::uint64_t>, Failure> source_date_epoch(const char* value) {
    // Unset and empty both mean that there is no limit, which differs from "0", a limit at the
    // epoch itself.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string_view text = value;
    std::uint64_t seconds = 0;
    for (char c : text) {
        // Tested before each digit is added, so the multiplication can't overflow: seconds may be
        // at most 1844674407370955160, which with a last digit of 9 gives 18446744073709551609,
        // still within 64 bits. Signs, spaces and decimal points are refused too.
        if (c < '0' || c > '9' || seconds > (UINT64_MAX - 9) / 10)
            return std::unexpected(
                failure("SOURCE_DATE_EPOCH: \"" + shown_text(text) + "\" is not a decimal number of seconds"));
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return seconds;
}

// Every failure returns at once. The payload, the built package and its signed copy are made in
// the temporary directory, and the package goes to the output path only in the publishing step,
// after all checks have passed.
std::expected<Summary, Failure> build_package(const Options& options, const BuildHooks& hooks) {
    // Everything that can fail cheaply is checked before the compression,
    // and the output's place before anything is read.
    if (auto place = check_output_place(options.output); !place) return std::unexpected(place.error());
    auto script = read_file(options.script);
    if (!script) return std::unexpected(script.error());
    // Holds the offset of the first ill-formed sequence, or nothing for good UTF-8. When such a
    // script is allowed, its bytes go into the item as they were read; this step only warns.
    if (auto bad = first_ill_formed_utf8(*script)) {
        std::string what = shown_text(options.script) + ": not UTF-8 (ill-formed sequence at byte " + std::to_string(*bad) + ")";
        if (!options.allow_non_utf8_script)
            return std::unexpected(failure(what + "; use --allow-non-utf8-script to accept it"));
        if (hooks.warn) hooks.warn("warning: " + what + "; the package will replace ill-formed parts with U+FFFD");
    }
    auto build_info = read_file(options.build_info);
    if (!build_info) return std::unexpected(build_info.error());
    // Without --cxx a package is the target's prebuilt runner with the items
    // placed into it; with --cxx, the runner library linked with them.
    std::string runner, library, script_path, cxx;
    // Just one group of these strings gets filled: runner without --cxx, the other three with it.
    // The later branch on options.cxx has to match this one.
    if (!options.cxx) {
        auto found = prebuilt_runner(options.target);
        if (!found) return std::unexpected(found.error());
        runner = std::move(*found);
    } else {
        auto found = runner_library(options.target);
        if (!found) return std::unexpected(found.error());
        library = std::move(*found);
        auto script_found = item_segment_script(options.target);
        if (!script_found) return std::unexpected(script_found.error());
        script_path = std::move(*script_found);
        cxx = *options.cxx;
        // Tried now because the compiler is first needed after the compression, when a failure
        // would waste all that work.
        if (auto runs = check_compiler(cxx); !runs) return std::unexpected(runs.error());
    }
    if (auto output = check_output(options); !output) return std::unexpected(output.error());
    // The value is dropped here and parsed again for a tree; this call makes a malformed one fail
    // before the compression. It is refused with --tar as well, although the archive's times don't
    // depend on it.
    if (auto epoch = source_date_epoch(std::getenv("SOURCE_DATE_EPOCH")); !epoch)
        return std::unexpected(epoch.error());
    // Success has two forms: a signer, or an empty one that means the package stays unsigned.
    // Hence the separate tests of signer and *signer.
    auto signer = signer_for(options);
    if (!signer) return std::unexpected(signer.error());

    // Has to live until publishing is done: the payload item, the built package and its signed
    // copy are all files in it.
    auto temp = TempDir::create();
    if (!temp) return std::unexpected(temp.error());
    std::string payload_path = temp->file("payload_item.xz");
    auto payload = payload_item(options, hooks, *temp, payload_path);
    if (!payload) return std::unexpected(payload.error());

    ImageItems items;
    // The item is passed on as a path and a size, so the compressed payload isn't loaded into
    // memory here.
    items.payload_file = FileItem{payload_path, payload->compressed.size};
    // Needs the payload's hash, so no key can be chosen before the compression ends. It also needs
    // the plain script and build info, so it must come before the build info is moved away below.
    const DerivedKeys derived = derive_keys(payload->sha256, *script, *build_info);
    auto digest_key = chosen_key(options.digest_key, options.random_keys, derived.digest_key);
    if (!digest_key) return std::unexpected(digest_key.error());
    auto script_key = chosen_key(options.script_key, options.random_keys, derived.script_key);
    if (!script_key) return std::unexpected(script_key.error());
    items.digest_key = *digest_key;
    items.script_key = *script_key;
    // A given digest item is stored as it is, taken to be scrambled already. Otherwise a given
    // digest, or else the payload's own hash, is scrambled with the digest key.
    if (options.digest_item) {
        items.digest_item = *options.digest_item;
    } else {
        items.digest_item = scramble_digest(options.digest ? *options.digest : payload->sha256, *digest_key);
    }
    items.script_item = xor_with_key(*script, *script_key);
    // Moved from here on; later steps, the summary included, must read items.build_info.
    items.build_info = std::move(*build_info);

    std::string built = temp->file("package");
    std::string made_by = "the runner " + runner;
    if (options.cxx) {
        auto source = write_image_source(items, *temp);
        if (!source) return std::unexpected(source.error());
        if (auto done = link_package(cxx, *source, library, script_path, built); !done)
            return std::unexpected(done.error());
        made_by = "the linked package from " + cxx;
    } else if (auto done = place_items(runner, items, built); !done) {
        return std::unexpected(done.error());
    }
    // Both checks run whichever way the package was made, and made_by tells their messages which
    // way that was. They come before signing, so a malformed package is not signed.
    if (auto checked = check_executable_file(built, options.target, made_by); !checked)
        return std::unexpected(checked.error());
    if (auto placed = check_item_segment(built, made_by); !placed) return std::unexpected(placed.error());
    // Signed as the last step before it is published: the signature covers
    // the finished bytes, whatever made them.
    std::string finished = built;
    if (*signer) {
        // The signed package is a second file; the checked one is only the input.
        finished = temp->file("signed-package");
        if (auto made = sign_package_file(built, finished, **signer, *temp); !made)
            return std::unexpected(made.error());
    }
    Sha256 package_hash;
    std::uint64_t package_bytes = 0;
    // Counts and hashes the pieces as they are published, so the reported size and SHA-256 are
    // those of the final bytes, signature included.
    auto published = publish_executable_file(options.output, finished, [&](std::string_view piece) {
        package_hash.update(piece);
        package_bytes += piece.size();
        return std::expected<void, Failure>{};
    });
    if (!published) return std::unexpected(published.error());
    note_package_written();

    Summary summary;
    summary.digest_item_size = items.digest_item.size();
    summary.script_item_size = items.script_item.size();
    summary.payload_item_size = payload->compressed.size;
    summary.build_info_size = items.build_info.size();
    summary.archive_size = payload->compressed.archive_size;
    summary.compression = payload->compressed.plan;
    summary.members = payload->members;
    // Read back from the item rather than copied from the options, so it shows what the package's
    // digest item yields under its key. A given item that doesn't fit the key can leave no text at
    // all.
    summary.digest_text = descramble_digest(items.digest_item, items.digest_key);
    summary.payload_sha256 = to_hex(payload->sha256);
    summary.build_info = items.build_info;
    // Set for each key the caller did not supply, whether random or derived, so that the JSON
    // report can hand it over.
    if (!options.digest_key) summary.generated_digest_key = items.digest_key;
    if (!options.script_key) summary.generated_script_key = items.script_key;
    summary.digest_key = items.digest_key;
    summary.script_key = items.script_key;
    summary.digest_key_origin = key_origin(options.digest_key, options.random_keys);
    summary.script_key_origin = key_origin(options.script_key, options.random_keys);
    summary.target = options.target;
    summary.output = options.output;
    // Without a signer these fields stay unset, which both formatters take as unsigned.
    if (*signer) {
        summary.signature_key_id = (*signer)->key_id();
        summary.signer = (*signer)->origin();
    }
    summary.package_sha256 = to_hex(package_hash.finish());
    summary.package_bytes = package_bytes;
    return summary;
}

std::string format_summary_json(const Summary& s, std::string_view version) {
    JsonObject json;
    json.add("package_sha256", s.package_sha256);
    json.add("package_bytes", s.package_bytes);
    json.add("tool_version", version);
    json.add("machine", target_name(s.target));  // targets are named by their machine, as the inspector reports it
    json.add("glibc_floor", glibc_floor(s.target));
    if (s.digest_text) json.add("digest", *s.digest_text);
    else json.add_null("digest");
    json.add("payload_sha256", s.payload_sha256);
    // An absent digest compares unequal to any string, so this is false beside a null digest. It
    // is also false when the caller gave a digest other than the payload's hash.
    json.add("digest_matches", s.digest_text == s.payload_sha256);
    json.add("build_info", s.build_info);
    json.add("script_bytes", std::uint64_t{s.script_item_size});
    json.add("payload_bytes", std::uint64_t{s.payload_item_size});
    json.add("payload_uncompressed_bytes", std::uint64_t{s.archive_size});
    json.add("members", std::uint64_t{s.members});
    json.add("output", s.output);
    json.add("target", target_name(s.target));
    // The field is present either way: an object with the key's id when signed, null when not.
    if (s.signature_key_id) {
        JsonObject signature;
        signature.add("key_id", format::key_id_text(*s.signature_key_id).view());
        json.add("signature", signature);
    } else {
        json.add_null("signature");
    }
    json.add("segments", std::uint64_t{s.compression.segments});
    json.add("threads", std::uint64_t{s.compression.threads});
    // Left out, not null, for a key the caller gave. The text report differs: it prints both keys
    // in every case, each with its origin.
    if (s.generated_digest_key) json.add("digest_key", to_hex(*s.generated_digest_key));
    if (s.generated_script_key) json.add("script_key", to_hex(*s.generated_script_key));
    return json.text();
}

std::string format_summary(const Summary& s) {
    auto bytes = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    std::string out;
    out += "digest item:  " + bytes(s.digest_item_size) + "\n";
    out += "script item:  " + bytes(s.script_item_size) + "\n";
    out += "payload item: " + bytes(s.payload_item_size) + " (xz of a " + std::to_string(s.archive_size) +
           "-byte tar archive)\n";
    // Priming appears only with several segments, and the dictionary is then an upper bound. One
    // segment on one thread might read "1 (compressed on 1 thread, dictionary 64 MiB)"; four on
    // two threads, "4 (compressed on 2 threads, primed with 8 MiB, dictionary up to 64 MiB)".
    out += "segments:     " + std::to_string(s.compression.segments) + " (compressed on " +
           std::to_string(s.compression.threads) + (s.compression.threads == 1 ? " thread" : " threads") +
           (s.compression.memory_limited ? ", fewer for lack of memory" : "") +
           (s.compression.segments == 1 ? "" : ", primed with " + mebibytes(s.compression.priming)) + ", dictionary " +
           (s.compression.segments == 1 ? "" : "up to ") + mebibytes(s.compression.dictionary) + ")\n";
    // Left out for a single segment, and also when the available memory isn't known, as there
    // would be nothing to compare with.
    if (s.compression.segments > 1 && s.compression.available_memory)
        out += "memory:       about " + mebibytes(s.compression.encoder_memory) + " a thread, " +
               mebibytes(s.compression.available_memory->bytes) + " available (" +
               s.compression.available_memory->source + ")\n";
    out += "build info:   " + bytes(s.build_info_size) + "\n";
    out += "digest text:  " +
           (s.digest_text ? *s.digest_text : std::string("none (the digest item is not hexadecimal)")) + "\n";
    out += "digest key:   " + to_hex(s.digest_key) + " (" + std::string(s.digest_key_origin) + ")\n";
    out += "script key:   " + to_hex(s.script_key) + " (" + std::string(s.script_key_origin) + ")\n";
    out += "members:      " + std::to_string(s.members) + "\n";
    out += "target:       " + std::string(target_name(s.target)) + " (glibc >= " + std::string(glibc_floor(s.target)) +
           ")\n";
    out += "signature:    " +
           (s.signature_key_id ? "key " + std::string(format::key_id_text(*s.signature_key_id).view()) + " (" +
                                     std::string(s.signer) + ")"
                               : std::string("none (unsigned)")) +
           "\n";
    out += "output:       " + shown_text(s.output) + "\n";
    return out;
}

}  // namespace quibor::pack
