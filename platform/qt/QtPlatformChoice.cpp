/*
 * Works out which Qt platform plugin to prefer, which ones a request names and which ones are
 * installed. The functions share no state and leave the environment and the arguments unchanged.
 * Requested and installed names both come out in lower case, so they can be compared directly.
 */
#include "platform/qt/QtPlatformChoice.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <algorithm>

namespace reroder {

// An empty variable counts as unset. An explicit QT_QPA_PLATFORM wins, and without a DISPLAY there
// is no X server to prefer, so both give std::nullopt.
std::optional<std::string> chosenQtPlatform(const std::function<std::string(const char* name)>& environment) {
    if (!environment("QT_QPA_PLATFORM").empty() || environment("DISPLAY").empty()) return std::nullopt;
    return "xcb";
}

std::optional<std::string> qtOption(const std::vector<std::string>& arguments, std::string_view name) {
    std::optional<std::string> value;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // Dropping one dash makes "--name" and "-name" match alike.
        if (argument.starts_with("--")) argument.remove_prefix(1);
        if (argument.size() == name.size() + 1 && argument[0] == '-' && argument.substr(1) == name &&
            i + 1 < arguments.size()) {
            // Stepping past the value keeps it from being read as an option itself. A later
            // occurrence replaces an earlier one.
            value = arguments[++i];
        }
    }
    return value;
}

std::vector<std::string> requestedPlatforms(std::string_view request) {
    std::vector<std::string> names;
    while (!request.empty()) {
        const std::string_view entry = request.substr(0, request.find(';'));
        // The last entry has no ';' after it, so the min stops the removal at the end.
        // "xcb:a=1;;Wayland" gives "xcb" and "wayland".
        request.remove_prefix(std::min(request.size(), entry.size() + 1));
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (!name.empty())
            names.emplace_back(QString::fromUtf8(name.data(), qsizetype(name.size())).toLower().toStdString());
    }
    return names;
}

std::vector<std::string> availablePlatforms() {
    // Where Qt looks: the folder QT_QPA_PLATFORM_PLUGIN_PATH names, then "platforms" in each plugin folder.
    QStringList folders;
    if (const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty()) folders << own;
    for (const QString& path : QCoreApplication::libraryPaths()) folders << path + QStringLiteral("/platforms");
    std::vector<std::string> names;
    for (const QString& folder : folders) {
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
            // Reading the metadata does not load the plugin, so none of its code runs here.
            const QJsonObject meta = QPluginLoader(file.absoluteFilePath()).metaData();
            if (!meta.value(QStringLiteral("IID")).toString().contains(QStringLiteral("QPlatformIntegrationFactory")))
                continue;
            const QJsonArray keys =
                meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
            for (const auto& key : keys) names.push_back(key.toString().toLower().toStdString());
        }
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace reroder
