/*
 * Opens a tensor container and builds a table of named views into it, copying no tensor data. The
 * constructor does all the work in one pass: it maps the file, decodes the length prefix, parses
 * the JSON header and checks each entry before storing it. Every span in the table points into the
 * mapping, so the table is usable only while the file object lives. Any failed check throws, so a
 * constructed object holds only entries that passed.
 */
#include "speech/safetensors_file.h"

#include <cstring>
#include <string_view>
#include <system_error>

#include "core/json_input.h"

namespace kesmira::speech {
namespace {

// Far above any real header (large-v3's is about 100 KB), and small enough to parse safely.
constexpr std::uint64_t MAX_HEADER_BYTES = 64ull * 1024 * 1024;

// Runs in the constructor's initialiser list, where translating the error here lets callers catch
// a single exception type for unreadable and malformed files alike.
platform::MappedFile map_file(const std::filesystem::path& path) {
    try {
        return platform::MappedFile(path);
    } catch (const std::system_error& e) {
        throw SafetensorsError(e.what());
    }
}

std::size_t dtype_size(TensorDtype dtype) { return dtype == TensorDtype::F32 ? 4 : 2; }

}  // namespace

// The product of the dimensions; an empty shape (a scalar) gives 1. It cannot overflow for tensors
// from the constructor, which bounds the product by the file size.
std::int64_t SafetensorsTensor::elements() const {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return count;
}

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path) : path_(path), map_(map_file(path)) {
    const auto bytes = map_.bytes();
    auto damaged = [&](const std::string& why) {
        return SafetensorsError(path.filename().string() + " is not a usable safetensors file: " + why);
    };
    if (bytes.size() < 8) throw damaged("it is shorter than its header");
    std::uint64_t header_size = 0;
    // Goes from the last byte to the first, so byte 0 ends up lowest whatever the host's byte
    // order: 10 01 followed by six zeros gives 0x0110 = 272.
    for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | std::to_integer<std::uint8_t>(bytes[static_cast<size_t>(i)]);
    // The subtraction cannot wrap, because files under 8 bytes were refused above.
    if (header_size > MAX_HEADER_BYTES || header_size > bytes.size() - 8) throw damaged("the header length exceeds the file");
    const std::string_view header_text(reinterpret_cast<const char*>(bytes.data()) + 8, header_size);
    nlohmann::json header;
    try {
        header = parse_json_input(header_text, 8);
    } catch (const JsonInputError& e) {
        throw damaged(std::string("its header is not JSON (") + e.what() + ")");
    }
    if (!header.is_object()) throw damaged("its header is not a JSON object");
    const std::uint64_t data_start = 8 + header_size;
    const std::uint64_t data_size = bytes.size() - data_start;
    for (const auto& [name, entry] : header.items()) {
        if (name == "__metadata__") continue;
        if (!entry.is_object()) throw damaged("the entry of " + name + " is not an object");
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
            throw damaged("the entry of " + name + " lacks a dtype, shape or data offsets");
        }
        SafetensorsTensor tensor;
        const auto dtype_name = dtype->get<std::string>();
        if (dtype_name == "F32") {
            tensor.dtype = TensorDtype::F32;
        } else if (dtype_name == "F16") {
            tensor.dtype = TensorDtype::F16;
        } else if (dtype_name == "BF16") {
            tensor.dtype = TensorDtype::BF16;
        } else {
            throw damaged(name + " has the unsupported dtype " + dtype_name.substr(0, 16) + " (F32, F16 or BF16 expected)");
        }
        // Starts at the element size and is multiplied by each dimension with an overflow check:
        // F16 with shape [3, 4] gives 2 * 3 * 4 = 24 bytes. A wrapped product could otherwise
        // match a small byte range.
        std::uint64_t expected = dtype_size(tensor.dtype);
        for (const auto& d : *shape) {
            if (!d.is_number_unsigned() || d.get<std::uint64_t>() == 0 || d.get<std::uint64_t>() > (1ull << 40) ||
                __builtin_mul_overflow(expected, d.get<std::uint64_t>(), &expected)) {
                throw damaged(name + " has an implausible shape");
            }
            tensor.shape.push_back(static_cast<std::int64_t>(d.get<std::uint64_t>()));
        }
        if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
            throw damaged(name + " has implausible data offsets");
        }
        const auto begin = (*offsets)[0].get<std::uint64_t>(), end = (*offsets)[1].get<std::uint64_t>();
        // Testing begin against end first keeps the subtraction below from wrapping.
        if (begin > end || end > data_size) throw damaged(name + " lies beyond the end of the file (it is cut off)");
        if (end - begin != expected) throw damaged(name + "'s byte range does not match its dtype and shape");
        // Declared offsets count from the end of the JSON header, hence the added data_start.
        tensor.data = bytes.subspan(static_cast<size_t>(data_start + begin), static_cast<size_t>(end - begin));
        tensors_.emplace(name, std::move(tensor));
    }
}

}  // namespace kesmira::speech
