#include "app/file_text.h"

namespace vantrel {

QString fromFileText(std::string_view bytes) {
    QString text = fromCodePage(bytes);
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = QLatin1Char('.');
    return text;
}

QString fromSystemText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace vantrel
