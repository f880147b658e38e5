/*
 * Looks up, unpacks and labels the page's files. A file is found by its exact path in the caller's
 * table, its bytes go through decompress as one whole Brotli stream, and content_type reads the
 * media type off the path. The functions share no state apart from the constant extension table.
 */
#include "gui/shell/assets.hpp"

#include <array>

#include <brotli/decode.h>

namespace kavrel::gui {

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// Matched as path endings with the dot included, so "/data.json" cannot hit ".js" and the order of
// the rows is free.
constexpr std::array<MediaType, 8> MEDIA_TYPES = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".wav", "audio/wav"},
    {".woff2", "font/woff2"},
}};

}  // namespace

// The result points into the caller's table and is valid only as long as that table is.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
    for (const auto& asset : assets) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress(std::span<const std::uint8_t> brotli) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) {
        return std::unexpected("out of memory");
    }
    std::string out;
    const std::uint8_t* next_in = brotli.data();
    std::size_t available_in = brotli.size();
    std::array<std::uint8_t, 16384> chunk{};
    // Starts as if output were waiting, so that the loop makes its first call even for empty
    // input, which then ends as cut short.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        // Only the filled part of the chunk: with 384 of the 16384 bytes left over, 16000 are
        // appended.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    std::expected<std::string, std::string> decoded = std::move(out);
    if (result == BROTLI_DECODER_RESULT_ERROR) {
        decoded = std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder)));
    } else if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        // Input ended inside the stream, or bytes follow its end: either way not what was built.
        decoded = std::unexpected(result == BROTLI_DECODER_RESULT_SUCCESS
                                      ? "bytes after the end of the stream"
                                      : "the stream is cut short");
    }
    // Freed only now, because the error code above is read from the decoder.
    BrotliDecoderDestroyInstance(decoder);
    return decoded;
}

std::string_view content_type(std::string_view path) {
    for (const auto& media : MEDIA_TYPES) {
        if (path.ends_with(media.extension)) {
            return media.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace kavrel::gui
