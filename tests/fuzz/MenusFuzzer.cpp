// Device names as the sound server gives them (any bytes, up to 10 KB and more) through the device
// directory into the controller's input menu and a choice from it: every name reaches its menu entry
// unchanged, the default leads, the check mark follows the choice, and the choice stores the device.
// Each entry's title then goes through the Qt menus' label code: read back as a QMenu reads its
// mnemonics, and as a StatusNotifier panel gets it (Qt's export turns the first "&" that is not last
// into "_"; the panel unescapes dbusmenu's "__" and "_x"), it shows the displayed title, which is one
// line without control characters, at most 100 characters, and the title itself when that is short and
// plain.

#include <fuzzer/FuzzedDataProvider.h>

#include <QList>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "platform/qt/MenuLabel.h"
#include "tests/support/Fakes.h"

namespace {

using reroder::test::ControllerFixture;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "menu property broken: %s\n", what);
    std::abort();
}

// What a QMenu shows for an action's text: "&&" is "&", a single "&" marks the next character.
QString shownByWidget(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}

// What a StatusNotifier panel shows: Qt's export rewrites the first "&" that is not the last character
// into "_"; the panel reads "__" as "_" and a single "_" as the marker of the next character.
QString shownByPanel(QString text) {
    const qsizetype ampersand = text.indexOf(QLatin1Char('&'));
    if (ampersand >= 0 && ampersand != text.size() - 1) text[ampersand] = QLatin1Char('_');
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('_') && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}

void checkLabel(const std::string& title) {
    const QString displayed = reroder::displayedMenuTitle(title);
    require(shownByWidget(reroder::menuLabel(title, reroder::MenuLabelStyle::Widget)) == displayed,
            "a menu shows the displayed title");
    require(shownByPanel(reroder::menuLabel(title, reroder::MenuLabelStyle::DBusMenu)) == displayed,
            "a panel shows the displayed title");
    const QList<uint> characters = displayed.toUcs4();
    require(characters.size() <= reroder::kMaxMenuLabelLength, "at most 100 characters shown");
    bool plain = true;
    for (const uint c : characters) {
        const auto category = QChar::category(char32_t(c));
        require(category != QChar::Other_Control && category != QChar::Separator_Line &&
                    category != QChar::Separator_Paragraph,
                "one line without control characters");
    }
    for (const uint c : QString::fromStdString(title).toUcs4()) {
        const auto category = QChar::category(char32_t(c));
        plain = plain && category != QChar::Other_Control && category != QChar::Separator_Line &&
                category != QChar::Separator_Paragraph;
    }
    const QString asGiven = QString::fromStdString(title);
    if (plain && asGiven.toUcs4().size() <= reroder::kMaxMenuLabelLength) {
        require(displayed == asGiven, "a short plain title is shown as it is");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ControllerFixture f;
    struct Device {
        std::string name;
        std::string uid;
        int id;
    };
    std::vector<Device> devices;
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = input.ConsumeRandomLengthString(12000);
        std::string uid = "source-" + std::to_string(i);
        const int id = f.directory->add(name, uid);
        devices.push_back({std::move(name), std::move(uid), id});
    }
    std::optional<std::size_t> defaultIndex;
    if (!devices.empty() && input.ConsumeBool()) {
        defaultIndex = input.ConsumeIntegralInRange<std::size_t>(0, devices.size() - 1);
        f.directory->setDefault(devices[*defaultIndex].id);
    }
    f.launch();

    const auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& item : f.controller->inputMenuItem->submenu()->items()) out.push_back(item->title());
        return out;
    };
    // The menu's order: the default first, then the others as the directory lists them.
    std::vector<std::size_t> order;
    if (defaultIndex) order.push_back(*defaultIndex);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i != defaultIndex) order.push_back(i);
    }
    std::vector<std::string> expected;
    for (const std::size_t i : order) expected.push_back(devices[i].name + (i == defaultIndex ? " (Default)" : ""));
    require(titles() == expected, "each name reaches its entry unchanged, the default first");
    for (const auto& title : expected) checkLabel(title);

    if (devices.empty()) return 0;
    // Choose one entry by its position in the menu, as a user would.
    const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, order.size() - 1);
    f.output.clear();
    f.controller->chooseInput(*f.controller->inputMenuItem->submenu()->items()[pick]);
    f.mainLoop.runPending();
    const Device& chosen = devices[order[pick]];
    require(f.userDefaults.values["lastAudioInputUid"] == chosen.uid, "the choice stores its device");
    const auto lines = f.output.lines();
    require(!lines.empty() && lines.front().rfind("Selecting ", 0) == 0, "the choice says so");
    require(titles() == expected, "a choice keeps every entry");
    const auto after = f.controller->inputMenuItem->submenu()->items();
    for (std::size_t i = 0; i < after.size(); ++i) {
        require(after[i]->image().has_value() == (i == pick), "the check mark is on the chosen entry only");
    }
    return 0;
}
