#include "platform/qt/QtImageLibrary.h"

#include <array>
#include <string_view>

namespace reroder {
namespace {

struct Symbol {
    std::string_view name;
    const char* themeName;  // Adwaita's symbolic icon for the same meaning
};

constexpr std::array<Symbol, 6> kSymbols{{
    {"mic", "microphone-sensitivity-low-symbolic"},
    {"mic.fill", "microphone-sensitivity-high-symbolic"},
    {"mic.slash", "microphone-sensitivity-muted-symbolic"},
    {"mic.slash.fill", "microphone-disabled-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"info.circle.fill", "dialog-information-symbolic"},
}};

const Symbol* findSymbol(std::string_view name) {
    for (const auto& symbol : kSymbols) {
        if (symbol.name == name) return &symbol;
    }
    return nullptr;
}

}  // namespace

std::optional<Image> QtImageLibrary::systemSymbol(const std::string& name,
                                                  const std::optional<std::string>& accessibilityDescription) const {
    if (!findSymbol(name)) return std::nullopt;
    return Image{name, accessibilityDescription};
}

std::optional<QString> bundledSymbolPath(const std::string& symbolName) {
    if (!findSymbol(symbolName)) return std::nullopt;
    return QStringLiteral(":/icons/%1.svg").arg(QString::fromStdString(symbolName));
}

QIcon iconForImage(const Image& image) {
    const Symbol* symbol = findSymbol(image.symbolName);
    if (!symbol) return {};
    return QIcon::fromTheme(QString::fromLatin1(symbol->themeName), QIcon(*bundledSymbolPath(image.symbolName)));
}

}  // namespace reroder
