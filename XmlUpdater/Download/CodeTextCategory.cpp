/*
 * Searches the table row by row, so the first row with the number supplies the text.
 */
#include "XmlUpdater/Download/CodeTextCategory.h"

namespace XMLUpdater::v3 {

std::string CodeTextCategory::message(int code) const {
    for (const CodeText& row : texts_) {
        if (row.code == code) return row.text;
    }
    return std::string(unknown_) + " " + std::to_string(code);
}

}  // namespace XMLUpdater::v3
