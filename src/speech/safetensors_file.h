#pragma once
// One safetensors file, read in place through a memory map: an 8-byte little-endian header
// length, a JSON header naming each tensor's dtype, shape and byte range, then the raw data.
// The header comes from outside: every size and offset it declares is checked against the file
// and against the dtype and shape before a byte is read. Const use is thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mapped_file.h"

namespace kesmira::speech {

// The file is not a usable safetensors file; what() says why, in English.
class SafetensorsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TensorDtype { F32, F16, BF16 };

struct SafetensorsTensor {
    TensorDtype dtype = TensorDtype::F32;
    std::vector<std::int64_t> shape;  // slowest dimension first, as written
    std::span<const std::byte> data;  // inside the map
    std::int64_t elements() const;
};

class SafetensorsFile {
public:
    // Throws SafetensorsError for a damaged or unsupported file (other dtypes are refused by name).
    explicit SafetensorsFile(const std::filesystem::path& path);

    const std::map<std::string, SafetensorsTensor>& tensors() const { return tensors_; }
    const std::filesystem::path& path() const { return path_; }
    // These bytes (a part of a tensor's data) have been read and will not be again: an import's
    // memory then stays flat however large the file.
    void done_with(std::span<const std::byte> part) const { map_.done_with(part); }

private:
    std::filesystem::path path_;
    platform::MappedFile map_;
    std::map<std::string, SafetensorsTensor> tensors_;
};

}  // namespace kesmira::speech
