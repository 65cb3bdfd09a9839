// The Range values that are not one range of a file's bytes, shared by the tests of every byte road the server sends
// itself (archive records, export files, encrypted task files): each road answers every one of them 416 with
// "Content-Range: bytes */<size>" and no body, whatever road it is.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> notOneByteRange(long long size)
{
    return {
        "bytes=0-1,4-5",                          // several ranges
        "bytes=0-0, -1",                          // several ranges, one a suffix
        "bytes=abc-",                             // not a position
        "bytes=5-3",                              // a last byte before the first
        "bytes=1-99999999999999999999999",        // a position too large for 64 bits
        "items=0-1",                              // another unit
        "bytes 0-5",                              // no "="
        "bytes=-0",                               // no byte
        "bytes=" + std::to_string(size) + "-",    // starts at the end
    };
}
