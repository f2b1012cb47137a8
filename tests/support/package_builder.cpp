/*
 * Makes packages by running the packing tool on generated input files, and cuts the xz payload
 * back out of a finished package. build_package writes the inputs beside the output, builds the
 * command line and returns the path only after the tool has exited with 0. payload_of needs just
 * the package file: it finds the stream by its magic bytes and lets liblzma determine where it
 * ends.
 */
#include "support/package_builder.h"

#include <lzma.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quibor::testing {

fs::path quibor_pack() { return fs::path(QUIBOR_BUILD_DIR) / "bin" / "quibor-pack"; }

namespace {

fs::path tiny_tree(const fs::path& dir) {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "bin");
    write_file(tree / "bin" / "hello", "#!/bin/sh\necho hello\n", fs::perms(0755));
    write_file(tree / "version", "1\n");
    return tree;
}

}  // namespace

fs::path build_package(const fs::path& dir, const PackageInputs& inputs, const std::string& name) {
    // The folder carries the package's name, so packages with different names can share one dir;
    // reusing a name overwrites its inputs.
    const fs::path inputs_dir = dir / (name + ".inputs");
    fs::create_directories(inputs_dir);
    write_file(inputs_dir / "script.sh", inputs.script);
    write_file(inputs_dir / "build-info.txt", inputs.build_info);
    const fs::path output = dir / name;

    std::vector<std::string> args = {quibor_pack().string()};
    // An archive wins when both tar and tree are set. The tiny tree is created only when neither
    // is.
    if (inputs.tar) {
        args.insert(args.end(), {"--tar", inputs.tar->string()});
    } else {
        args.insert(args.end(), {"--tree", (inputs.tree ? *inputs.tree : tiny_tree(inputs_dir)).string()});
    }
    args.insert(args.end(), {"--script", (inputs_dir / "script.sh").string(), "--build-info",
                             (inputs_dir / "build-info.txt").string(), "-o", output.string(), "--digest-key",
                             std::string(kDigestKey), "--script-key", std::string(kScriptKey), "--target",
                             inputs.target, "-q", "--allow-non-utf8-script"});
    if (inputs.digest) args.insert(args.end(), {"--digest", *inputs.digest});
    if (inputs.digest_item) args.insert(args.end(), {"--digest-item", *inputs.digest_item});
    args.insert(args.end(), inputs.extra_args.begin(), inputs.extra_args.end());

    RunOptions options;
    // A non-empty env replaces run_process's default entirely, so it has to start from
    // base_environment() to keep PATH.
    options.env = base_environment();
    options.env["SOURCE_DATE_EPOCH"] = "1764028800";
    RunResult result = run_process(args, options);
    if (!result.exited || result.exit_code != 0) {
        ADD_FAILURE() << "quibor-pack failed: " << result.describe();
        throw std::runtime_error("quibor-pack failed");
    }
    return output;
}

std::string payload_of(const fs::path& package) {
    const std::string binary = read_file(package);
    // The length is explicit because the magic ends in a zero byte, which would otherwise end the
    // string. The literal is split because '7' is a hex digit and would be read as part of the
    // \xFD escape.
    static constexpr std::string_view kMagic("\xFD" "7zXZ\0", 6);
    // The same six bytes can occur by chance elsewhere in the executable, so a match that doesn't
    // decode to its end is passed over and the search resumes one byte later.
    for (std::size_t at = binary.find(kMagic); at != std::string::npos; at = binary.find(kMagic, at + 1)) {
        // The stream's own end, as the decoder finds it, gives its length.
        lzma_stream stream = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) {
            throw std::runtime_error("lzma_stream_decoder failed");
        }
        stream.next_in = reinterpret_cast<const uint8_t*>(binary.data() + at);
        stream.avail_in = binary.size() - at;
        uint8_t sink[65536];
        lzma_ret ret;
        // The decoded bytes are discarded by reusing sink; only the count of consumed input
        // matters. The loop ends at the stream's end or at an error, and bytes after the stream
        // aren't consumed.
        do {
            stream.next_out = sink;
            stream.avail_out = sizeof sink;
            ret = lzma_code(&stream, LZMA_FINISH);
        } while (ret == LZMA_OK);
        const std::uint64_t length = stream.total_in;
        lzma_end(&stream);
        if (ret == LZMA_STREAM_END) {
            return binary.substr(at, length);
        }
    }
    throw std::runtime_error("no payload stream found in " + package.string());
}

}  // namespace quibor::testing
