#include "platform/qt/QtImageLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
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

// The sRGB decoding of each 8-bit channel value, ((v / 255 + 0.055) / 1.055)^2.4 or v / 255 / 12.92 at
// the dark end, as a table: calling pow() would keep its tables in libm resident for good (240 KiB
// here) for a handful of calls.
// clang-format off
constexpr std::array<double, 256> kLinearChannel{
    0, 0.00030352698354883752, 0.00060705396709767503, 0.00091058095064651249, 0.0012141079341953501,
    0.0015176349177441874, 0.001821161901293025, 0.0021246888848418626, 0.0024282158683907001,
    0.0027317428519395373, 0.0030352698354883748, 0.0033465357638991608, 0.0036765073240474359,
    0.0040247170184963066, 0.0043914420374102934, 0.0047769534806937292, 0.005181516702338386,
    0.0056053916242027229, 0.0060488330228570539, 0.0065120907925944752, 0.0069954101872653869,
    0.0074990320432261753, 0.0080231929853849943, 0.0085681256180693069, 0.0091340587022207872,
    0.0097212173202378491, 0.010329823029626936, 0.010960094006488246, 0.011612245179743885, 0.012286488356915872,
    0.012983032342173012, 0.013702083047289686, 0.014443843596092545, 0.015208514422912709, 0.015996293365509631,
    0.016807375752887384, 0.017641954488384078, 0.018500220128379697, 0.019382360956935723, 0.020288563056652401,
    0.021219010376003555, 0.022173884793387381, 0.02315336617811041, 0.024157632448504756, 0.02518685962736163,
    0.026241221894849898, 0.027320891639074894, 0.028426039504420793, 0.0295568344378088, 0.030713443732993635,
    0.031896033073011532, 0.033104766570885055, 0.03433980680868217, 0.035601314875020343, 0.036889450401100039,
    0.038204371595346502, 0.039546235276732837, 0.040915196906853191, 0.042311410620809675, 0.043735029256973465,
    0.045186204385675541, 0.046665086336880095, 0.048171824226889419, 0.049706565984127232, 0.051269458374043238,
    0.052860647023180246, 0.054480276442442369, 0.056128490049600091, 0.057805430191067229, 0.059511238162981199,
    0.061246054231617608, 0.063010017653167674, 0.064803266692905773, 0.066625938643772892, 0.068478169844400166,
    0.070360095696595876, 0.072271850682317479, 0.074213568380149628, 0.076185381481307851, 0.078187421805186327,
    0.080219820314468324, 0.082282707129814794, 0.084376211544148816, 0.086500462036549763, 0.088655586285772942,
    0.090841711183407683, 0.093058962846687451, 0.095307466630964705, 0.097587347141862457, 0.099898728247113891,
    0.10224173308810132, 0.10461648409110419, 0.10702310297826761, 0.10946171077829933, 0.1119324278369056,
    0.11443537382697373, 0.11697066775851084, 0.11953842798834562, 0.12213877222960187, 0.12477181756095049,
    0.12743768043564743, 0.13013647669036429, 0.13286832155381798, 0.13563332965520566, 0.13843161503245183,
    0.14126329114027164, 0.14412847085805777, 0.14702726649759498, 0.14995978981060856, 0.15292615199615017,
    0.1559264637078274, 0.15896083506088041, 0.16202937563911099, 0.16513219450166761, 0.16826940018969075,
    0.17144110073282259, 0.17464740365558504, 0.17788841598362912, 0.18116424424986022, 0.184474994500441,
    0.18782077230067787, 0.19120168274079138, 0.1946178304415758, 0.19806931955994886, 0.20155625379439707,
    0.20507873639031693, 0.20863687014525575, 0.21223075741405523, 0.21586050011389926, 0.21952619972926921,
    0.2232279573168085, 0.22696587351009836, 0.23074004852434915, 0.23455058216100522, 0.238397573812271,
    0.24228112246555486, 0.24620132670783548, 0.25015828472995344, 0.25415209433082675, 0.25818285292159582,
    0.26225065752969623, 0.26635560480286247, 0.27049779101306581, 0.27467731206038465, 0.2788942634768104,
    0.28314874042999211, 0.28744083772691748, 0.29177064981753587, 0.29613827079832111, 0.3005437944157765,
    0.30498731406988627, 0.30946892281750854, 0.31398871337571754, 0.31854677812509186, 0.32314320911295075,
    0.32777809805654218, 0.33245153634617935, 0.33716361504833037, 0.34191442490866092, 0.3467040563550296,
    0.35153259950043936, 0.35640014414594351, 0.3613067797835095, 0.36625259559883949, 0.37123768047414912,
    0.3762621229909065, 0.38132601143253014, 0.38642943378704903, 0.39157247774972326, 0.39675523072562685,
    0.40197777983219579, 0.4072402119017367, 0.41254261348390375, 0.41788507084813747, 0.42326766998607168,
    0.42869049661390662, 0.43415363617474895, 0.43965717384091879, 0.44520119451622786, 0.45078578283822346,
    0.45641102318040466, 0.46207699965440707, 0.46778379611215898, 0.47353149614800955, 0.4793201831008268,
    0.48514994005607037, 0.49102084984783562, 0.49693299506087041, 0.50288645803256871, 0.50888132085493376,
    0.51491766537652139, 0.5209955732043543, 0.52711512570581309, 0.53327640401050524, 0.53947948901210718,
    0.5457244613701866, 0.55201140151200012, 0.55834038963426791, 0.56471150570492923, 0.57112482946487308,
    0.57758044042965062, 0.5840784178911641, 0.59061884091933692, 0.59720178836376336, 0.60382733885533779,
    0.61049557080786476, 0.61720656241965111, 0.62396039167507611, 0.63075713634614683, 0.63759687399403264,
    0.64447968197058214, 0.65140563741982416, 0.65837481727944847, 0.66538729828227205, 0.67244315695768753,
    0.67954246963309384, 0.6866853124353135, 0.69387176129198991, 0.70110189193297312, 0.70837577989168676,
    0.71569350050648073, 0.72305512892196933, 0.73046074009035367, 0.73791040877273084, 0.74540420954038744,
    0.75294221677607787, 0.76052450467529242, 0.76815114724750699, 0.7758222183174236, 0.78353779152619352,
    0.79129794033263023, 0.79910273801440901, 0.8069522576692516, 0.81484657221610124, 0.82278575439628354,
    0.83076987677465464, 0.83879901174074001, 0.84687323150985805, 0.85499260812423383, 0.86315721345410235,
    0.87136711919879717, 0.87962239688783173, 0.88792311788196632, 0.89626935337426639, 0.90466117439114957,
    0.9130986517934192, 0.92158185627729461, 0.93011085837542373, 0.938685728457888, 0.94730653673319987,
    0.95597335324928612, 0.96468624789446511, 0.97344529039841254, 0.98225055033311715, 0.99110209711382979, 1};
// clang-format on

double relativeLuminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * kLinearChannel[rgb.red()] + 0.7152 * kLinearChannel[rgb.green()] +
           0.0722 * kLinearChannel[rgb.blue()];
}

// Our pictures under a name the desktop's icon theme knows. Panels that are handed the name (Qt's
// StatusNotifier and dbusmenu export send it instead of pixels) look it up and draw it in their own
// style, recoloured where they recolour symbolic icons; whatever Qt draws here (an XEmbed tray, the
// menu widget) shows our pictures in the palette's ink (outlined for a panel), which the theme's
// icon, drawn as it is, may not be (a dark symbol on a dark panel).
class NamedPictures final : public QIconEngine {
public:
    NamedPictures(QIcon pictures, QString name) : pictures_(std::move(pictures)), name_(std::move(name)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        pictures_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pictures_.pixmap(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return pictures_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    QString key() const override { return QStringLiteral("reroder-named-pictures"); }
    QIconEngine* clone() const override { return new NamedPictures(pictures_, name_); }

private:
    QIcon pictures_;
    QString name_;
};

// Whether a panel of this desktop recolours our installed icons when sent their name. LXQt's icon
// loader (libqtxdg) recolours an SVG only when it comes from a theme that follows the colour scheme,
// which hicolor, where ours are installed, never does: an LXQt panel would draw them in the files' own
// grey (3.35:1 on its default light panel), so it gets our outlined pictures instead.
bool panelsRecolourInstalledIcons() {
    const QByteArray desktops = qgetenv("XDG_CURRENT_DESKTOP");
    for (const QByteArray& desktop : desktops.split(':')) {
        if (desktop.compare("LXQt", Qt::CaseInsensitive) == 0) return false;
    }
    return true;
}

}  // namespace

QHash<QString, QIcon>& iconCache() {
    static QHash<QString, QIcon> icons;
    // Icons hold pixmaps, which must go while the application object still exists.
    [[maybe_unused]] static const bool clearedAtExit = [] {
        qAddPostRoutine([] { iconCache().clear(); });
        return true;
    }();
    return icons;
}

void forgetUnusedIcons() {
    iconCache().removeIf([](const QHash<QString, QIcon>::iterator& entry) { return entry.value().isDetached(); });
}

std::optional<Image> QtImageLibrary::systemSymbol(const std::string& name,
                                                  const std::optional<std::string>& accessibilityDescription) const {
    if (!findSymbol(name)) return std::nullopt;
    return Image{name, accessibilityDescription};
}

std::optional<QString> bundledSymbolPath(const std::string& symbolName) {
    if (!findSymbol(symbolName)) return std::nullopt;
    return QStringLiteral(":/icons/%1.svg").arg(QString::fromStdString(symbolName));
}

QString installedSymbolName(const std::string& symbolName) {
    return QStringLiteral("reroder-%1-symbolic")
        .arg(QString::fromStdString(symbolName).replace(QLatin1Char('.'), QLatin1Char('-')));
}

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor inkColour(const QPalette& palette) {
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    if (contrastRatio(text, window) >= 4.5) return text;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, window) >= contrastRatio(white, window) ? black : white;
}

QColor outlineColour(const QColor& ink) {
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrastRatio(black, ink) >= contrastRatio(white, ink) ? black : white;
}

QIcon bundledSymbolIcon(const std::string& symbolName, const QColor& ink, SymbolBackground background) {
    if (!findSymbol(symbolName)) return {};
    // The symbol drawn at every icon size when the program was built (NAME-SIZE.png): its coverage in
    // the red channel, with its outline in the alpha (see render/SymbolPictures.cpp). Matched by
    // prefix: a name filter would compile a regular expression.
    const QDir pictures(QStringLiteral(":/symbols"));
    const QString prefix = QString::fromStdString(symbolName) + QLatin1Char('-');
    const QRgb colour = ink.rgb();
    const QRgb outline = outlineColour(ink).rgb();
    QIcon icon;
    for (const QString& file : pictures.entryList(QDir::Files)) {
        if (!file.startsWith(prefix)) continue;
        QImage image = QImage(pictures.filePath(file)).convertToFormat(QImage::Format_ARGB32);
        if (background == SymbolBackground::Palette) {
            for (int y = 0; y < image.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x) {
                    line[x] = qRgba(qRed(colour), qGreen(colour), qBlue(colour), qRed(line[x]));
                }
            }
        } else {
            // The symbol in the ink over the outline: premultiplied, ink * own + outline * (both - own).
            image.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
            auto mix = [](int inked, int outlined, int own, int both) {
                return (inked * own + outlined * (both - own) + 127) / 255;
            };
            for (int y = 0; y < image.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x) {
                    const int own = qRed(line[x]);
                    const int both = qAlpha(line[x]);
                    line[x] = qRgba(mix(qRed(colour), qRed(outline), own, both),
                                    mix(qGreen(colour), qGreen(outline), own, both),
                                    mix(qBlue(colour), qBlue(outline), own, both), both);
                }
            }
        }
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    return icon;
}

QIcon iconForImage(const Image& image, SymbolBackground background) {
    const Symbol* symbol = findSymbol(image.symbolName);
    if (!symbol) return {};
    // Main thread only, as every tray and menu change. Keyed by ink too, so a palette change takes
    // effect with the next presentation.
    QHash<QString, QIcon>& icons = iconCache();
    const QColor ink = inkColour(QGuiApplication::palette());
    const QString key = QString::fromLatin1(symbol->name.data(), qsizetype(symbol->name.size())) +
                        (background == SymbolBackground::Panel ? QStringLiteral(" panel ") : QStringLiteral(" ")) +
                        ink.name(QColor::HexRgb);
    auto found = icons.constFind(key);
    if (found != icons.constEnd()) return *found;
    QIcon pictures = bundledSymbolIcon(image.symbolName, ink, background);
    QIcon icon = pictures;
    const QString installed = panelsRecolourInstalledIcons() ? installedSymbolName(image.symbolName) : QString();
    for (const QString& name : {QString::fromLatin1(symbol->themeName), installed}) {
        if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
            icon = QIcon(new NamedPictures(std::move(pictures), name));  // the icon owns its engine
            break;
        }
    }
    icons.insert(key, icon);
    return icon;
}

}  // namespace reroder
