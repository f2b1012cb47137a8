// The payload encoder on its own, for building with another compiler:
//   xz_payload FILE JOBS >PAYLOAD.xz
// writes the payload stream that quibor-pack --jobs JOBS makes of FILE.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "builder/compression/xz_encoder.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    if (!in.eof() && in.fail()) return 1;
    auto stream = quibor::pack::xz_compress(data, {}, static_cast<unsigned>(std::atoi(argv[2])));
    if (!stream) {
        std::fprintf(stderr, "xz_payload: %s\n", stream.error().message.c_str());
        return 1;
    }
    return std::fwrite(stream->data(), 1, stream->size(), stdout) == stream->size() && std::fflush(stdout) == 0 ? 0 : 1;
}
