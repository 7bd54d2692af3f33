// Prints, for each line of standard input, how it is read: the katakana reading of each word,
// digits and Latin letters as written, punctuation and blanks left out. The accuracy benchmark
// scores Japanese by these readings as well, so that a kana or kanji choice (ちがいない / 違いない)
// is not counted as a recognition error.
//
//   japanese_reading < lines.txt
#include <cstdio>
#include <iostream>
#include <string>

#include "core/japanese_reading.h"
#include "core/text.h"

int main() {
    const auto& reader = kesmira::JapaneseReader::instance();
    if (!reader.available()) {
        std::fprintf(stderr, "japanese_reading: %s\n", reader.problem().c_str());
        return 1;
    }
    for (std::string line; std::getline(std::cin, line);) {
        std::string reading;
        for (const auto& word : reader.analyse(kesmira::fold_case(line))) {
            if (word.punctuation) continue;
            reading += word.reading.empty() ? word.surface : word.reading;
        }
        std::printf("%s\n", reading.c_str());
    }
    return 0;
}
