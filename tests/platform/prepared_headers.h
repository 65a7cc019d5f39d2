// Input buffers as a caller of midiInAddBuffer hands them over: prepared, each
// with room of its own, kept for as long as the test runs.
#pragma once

#include "platform/mm_types.h"

#include <cstddef>
#include <vector>

class PreparedHeaders {
public:
    PreparedHeaders(std::size_t count, std::size_t size) : data_(count, std::vector<char>(size)), headers_(count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            headers_[i].lpData = data_[i].data();
            headers_[i].dwBufferLength = static_cast<DWORD>(size);
            headers_[i].dwFlags = MHDR_PREPARED;
        }
    }
    MIDIHDR* operator[](std::size_t i) { return &headers_[i]; }
    std::size_t size() const { return headers_.size(); }

private:
    std::vector<std::vector<char>> data_;
    std::vector<MIDIHDR> headers_;
};
