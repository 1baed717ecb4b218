#pragma once

// Small helpers the table tests share: settings as lists of "add N ..." lines, and listings
// compared without their counts.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace kw::nfttest {

// The lines without the one given.
inline std::vector<std::string> without(std::vector<std::string> lines, const std::string& line)
{
    std::erase(lines, line);
    return lines;
}

// The lines with one more, kept in rule-number order ("add N ...").
inline std::vector<std::string> with(std::vector<std::string> lines, const std::string& line)
{
    lines.push_back(line);
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(4)) < std::stoi(b.substr(4));
    });
    return lines;
}

// The lines with one of them changed for another.
inline std::vector<std::string> replaced(std::vector<std::string> lines, const std::string& old,
                                         const std::string& line)
{
    return with(without(std::move(lines), old), line);
}

// Our table as nft lists it, with every count made 0: what a load decides.
inline std::string withoutCounts(const std::string& listing)
{
    static const std::regex kCounts("packets [0-9]+ bytes [0-9]+");
    return std::regex_replace(listing, kCounts, "packets 0 bytes 0");
}

} // namespace kw::nfttest
