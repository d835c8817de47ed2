// The compiled-in images: every name the program loads is there, at the size it is drawn for,
// and the diagram symbols are light enough to take the diagram's tint.
// contactSheet() also renders the whole set at the sizes it is used into one PNG for review:
// to the file named by VELMORA_CONTACT_SHEET when set, otherwise into a temporary folder.

#include "app/VelmoraSplash.h"

#include <QDirIterator>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSet>
#include <QTemporaryDir>
#include <QVector>
#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

// How an image is used decides its size.
enum class Use {
    Splash,   // start-up picture, version lines painted on it at the top right
    Status,   // status-bar connection state, natural size
    Toolbar,  // toolbar and state icons, shown at 32 px
    Tip,      // 16 px marks in front of tips
    Mark,     // fault mark beside an item of the connection diagram, natural size
    Diagram,  // diagram symbols: light shapes, tinted and drawn at half size
    Terminal, // terminal modes in the diagram, natural size and half size
};

struct Resource {
    const char* name;
    Use use;
};

const Resource kResources[] = {
    {"splash", Use::Splash},

    {"connect", Use::Status},      {"disconnect", Use::Status},

    {"open", Use::Toolbar},        {"save", Use::Toolbar},       {"settings", Use::Toolbar},
    {"screwdriver", Use::Toolbar}, {"forward", Use::Toolbar},    {"stop", Use::Toolbar},
    {"export_dat", Use::Toolbar},  {"export_png", Use::Toolbar}, {"running", Use::Toolbar},
    {"waiting", Use::Toolbar},     {"stopped", Use::Toolbar},    {"zero", Use::Toolbar},
    {"commit", Use::Toolbar},

    {"error_small", Use::Tip},     {"info_small", Use::Tip},

    {"error", Use::Mark},

    {"channel", Use::Diagram},     {"buffer", Use::Diagram},     {"adc", Use::Diagram},
    {"signalgen", Use::Diagram},   {"quadrature", Use::Diagram}, {"events", Use::Diagram},
    {"pwm_big", Use::Diagram},

    {"highz", Use::Terminal},      {"pullup", Use::Terminal},    {"pulldown", Use::Terminal},
    {"rising", Use::Terminal},     {"falling", Use::Terminal},   {"drive", Use::Terminal},
};

// Smallest and largest accepted size for each use; square uses need width == height.
struct SizeRule {
    Use use;
    QSize min;
    QSize max;
    bool square;
};

const SizeRule kSizeRules[] = {
    {Use::Splash, {540, 240}, {800, 450}, false},
    {Use::Status, {20, 20}, {28, 28}, false},
    {Use::Toolbar, {32, 32}, {64, 64}, true},
    {Use::Tip, {16, 16}, {16, 16}, true},
    {Use::Mark, {24, 24}, {32, 32}, true},
    // The longer side of a diagram symbol is checked separately (100..130 px).
    {Use::Diagram, {60, 60}, {130, 130}, false},
    {Use::Terminal, {24, 24}, {32, 32}, true},
};

const SizeRule& sizeRule(Use use)
{
    return *std::find_if(std::begin(kSizeRules), std::end(kSizeRules),
                         [use](const SizeRule& rule) { return rule.use == use; });
}

QString path(const QString& name)
{
    return QStringLiteral(":/rc/%1.png").arg(name);
}

QImage load(const QString& name)
{
    return QImage(path(name)).convertToFormat(QImage::Format_ARGB32);
}

double luminance(QRgb pixel)
{
    return (0.2126 * qRed(pixel) + 0.7152 * qGreen(pixel) + 0.0722 * qBlue(pixel)) / 255.0;
}

struct Stats {
    int pixels = 0;
    int transparent = 0;      // alpha 0
    int opaque = 0;           // alpha >= 128
    double meanLuminance = 0; // over the opaque pixels
    double spread = 0;        // standard deviation of the luminance of the opaque pixels
    int minAlpha = 255;
};

Stats stats(const QImage& image, const QRect& area)
{
    Stats s;
    double sum = 0, squares = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            const int alpha = qAlpha(pixel);
            ++s.pixels;
            s.minAlpha = std::min(s.minAlpha, alpha);
            if (alpha == 0)
                ++s.transparent;
            if (alpha >= 128) {
                ++s.opaque;
                const double l = luminance(pixel);
                sum += l;
                squares += l * l;
            }
        }
    }
    if (s.opaque > 0) {
        s.meanLuminance = sum / s.opaque;
        s.spread = std::sqrt(std::max(0.0, squares / s.opaque - s.meanLuminance * s.meanLuminance));
    }
    return s;
}

// The diagram colours a symbol by multiplying it with its colour, keeping its outline.
QImage tinted(const QImage& symbol, const QColor& colour)
{
    QImage out = symbol.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    painter.fillRect(out.rect(), colour);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, symbol);
    return out;
}

// One picture on the contact sheet: where it was drawn and over which background.
struct Cell {
    QString label;
    QRect rect;
    QColor background;
};

struct Sheet {
    QImage image;
    QVector<Cell> cells;
};

// Lays out titled rows of pictures with their names underneath, wrapping at a fixed width.
class SheetWriter
{
public:
    static constexpr int kWidth = 960;
    static constexpr int kMargin = 16;
    static constexpr int kGap = 18;

    SheetWriter()
        : m_image(kWidth, 4000, QImage::Format_ARGB32_Premultiplied)
        , m_painter(&m_image)
    {
        m_image.fill(QColor(0xf6, 0xf6, 0xf6));
        m_labelFont = QFont(QStringLiteral("Liberation Sans"));
        m_labelFont.setPixelSize(11);
        m_titleFont = m_labelFont;
        m_titleFont.setPixelSize(14);
        m_titleFont.setBold(true);
        m_painter.setRenderHint(QPainter::SmoothPixmapTransform);
        m_painter.setRenderHint(QPainter::Antialiasing);
        m_painter.setRenderHint(QPainter::TextAntialiasing);
    }

    // A section: a title and a band of the given background colour under it.
    // Pictures are given at the size they are drawn at (scale applied by the painter).
    struct Item {
        QString label;
        QImage image;
        double scale;
    };

    void section(const QString& title, const QColor& background, const QVector<Item>& items)
    {
        m_painter.setFont(m_titleFont);
        m_painter.setPen(QColor(0x2c, 0x3e, 0x50));
        const QFontMetrics titleMetrics(m_titleFont);
        m_y += titleMetrics.ascent();
        m_painter.drawText(kMargin, m_y, title);
        m_y += titleMetrics.descent() + 6;

        const QFontMetrics labelMetrics(m_labelFont);
        // First pass: split the items into rows that fit the width.
        QVector<QVector<int>> rows(1);
        int x = kMargin * 2;
        for (int i = 0; i < items.size(); ++i) {
            const int width = columnWidth(items[i], labelMetrics);
            if (x + width > kWidth - kMargin * 2 && !rows.last().isEmpty()) {
                rows.append(QVector<int>());
                x = kMargin * 2;
            }
            rows.last().append(i);
            x += width + kGap;
        }

        const int top = m_y;
        int y = top + kGap / 2;
        QVector<QPair<int, int>> rowTops; // (y, height) per row
        for (const auto& row : rows) {
            int height = 0;
            for (int i : row)
                height = std::max(height, drawnSize(items[i]).height());
            rowTops.append({y, height});
            y += height + labelMetrics.height() + kGap;
        }
        m_painter.fillRect(QRect(kMargin, top, kWidth - 2 * kMargin, y - top - kGap / 2),
                           background);

        for (int r = 0; r < rows.size(); ++r) {
            x = kMargin * 2;
            const int rowTop = rowTops[r].first;
            const int rowHeight = rowTops[r].second;
            for (int i : rows[r]) {
                const Item& item = items[i];
                const int width = columnWidth(item, labelMetrics);
                const QSize size = drawnSize(item);
                const QRect target(QPoint(x + (width - size.width()) / 2,
                                          rowTop + (rowHeight - size.height()) / 2),
                                   size);
                m_painter.save();
                m_painter.translate(target.topLeft());
                m_painter.scale(item.scale, item.scale);
                m_painter.drawImage(0, 0, item.image);
                m_painter.restore();
                m_cells.append({item.label, target, background});

                m_painter.setFont(m_labelFont);
                m_painter.setPen(QColor(0x44, 0x4d, 0x56));
                m_painter.drawText(QRect(x, rowTop + rowHeight + 2, width, labelMetrics.height()),
                                   Qt::AlignHCenter | Qt::AlignTop, item.label);
                x += width + kGap;
            }
        }
        m_y = y + kGap / 2;
    }

    Sheet finish()
    {
        m_painter.end();
        return {m_image.copy(0, 0, kWidth, m_y).convertToFormat(QImage::Format_ARGB32), m_cells};
    }

private:
    static QSize drawnSize(const Item& item)
    {
        return QSize(qRound(item.image.width() * item.scale),
                     qRound(item.image.height() * item.scale));
    }

    static int columnWidth(const Item& item, const QFontMetrics& metrics)
    {
        return std::max({drawnSize(item).width(), metrics.horizontalAdvance(item.label), 40});
    }

    QImage m_image;
    QPainter m_painter;
    QFont m_labelFont;
    QFont m_titleFont;
    QVector<Cell> m_cells;
    int m_y = kMargin;
};

QVector<const Resource*> resourcesFor(Use use)
{
    QVector<const Resource*> out;
    for (const Resource& resource : kResources)
        if (resource.use == use)
            out.append(&resource);
    return out;
}

Sheet renderContactSheet()
{
    const QColor window(0xef, 0xef, 0xef);
    const QColor canvas(Qt::white);
    const QColor tints[] = {QColor(0x4a, 0x90, 0xd9), QColor(0x5c, 0xb8, 0x5c),
                            QColor(0xf0, 0xa0, 0x3c)};
    SheetWriter writer;

    writer.section(QStringLiteral("Splash, as shown at start-up"), window,
                   {{QStringLiteral("splash"), VelmoraSplash::pixmap().toImage(), 1.0}});

    QVector<SheetWriter::Item> toolbar;
    for (const Resource* resource : resourcesFor(Use::Toolbar)) {
        const QImage image = load(resource->name);
        toolbar.append({resource->name, image, 32.0 / image.width()});
    }
    writer.section(QStringLiteral("Toolbar and measurement state, 32 px"), window, toolbar);

    QVector<SheetWriter::Item> small;
    for (Use use : {Use::Status, Use::Tip, Use::Mark})
        for (const Resource* resource : resourcesFor(use))
            small.append({resource->name, load(resource->name), 1.0});
    writer.section(QStringLiteral("Status bar, tips and fault mark, natural size"), window, small);

    for (const QColor& tint : tints) {
        QVector<SheetWriter::Item> symbols;
        for (const Resource* resource : resourcesFor(Use::Diagram))
            symbols.append({resource->name, tinted(load(resource->name), tint), 0.5});
        writer.section(QStringLiteral("Diagram symbols tinted %1, half size").arg(tint.name()),
                       canvas, symbols);
    }

    QVector<SheetWriter::Item> fullSymbols;
    for (const Resource* resource : resourcesFor(Use::Diagram))
        fullSymbols.append({resource->name, load(resource->name), 1.0});
    writer.section(QStringLiteral("Diagram symbols untinted, full size"), QColor(0x8a, 0x96, 0xa3),
                   fullSymbols);

    QVector<SheetWriter::Item> terminals;
    for (double scale : {1.0, 0.5})
        for (const Resource* resource : resourcesFor(Use::Terminal))
            terminals.append(
                {QStringLiteral("%1%2").arg(resource->name,
                                            scale < 1 ? QStringLiteral(" (half)") : QString()),
                 load(resource->name), scale});
    writer.section(QStringLiteral("Terminal modes, natural and half size"), canvas, terminals);

    return writer.finish();
}

// Share of the pixels in a cell that stand out from the background they were drawn on.
double inkShare(const QImage& sheet, const Cell& cell)
{
    const QRgb background = cell.background.rgb();
    int differing = 0;
    for (int y = cell.rect.top(); y <= cell.rect.bottom(); ++y)
        for (int x = cell.rect.left(); x <= cell.rect.right(); ++x) {
            const QRgb pixel = sheet.pixel(x, y);
            const int distance = std::abs(qRed(pixel) - qRed(background)) +
                                 std::abs(qGreen(pixel) - qGreen(background)) +
                                 std::abs(qBlue(pixel) - qBlue(background));
            differing += distance > 48;
        }
    return double(differing) / (cell.rect.width() * cell.rect.height());
}

} // namespace

Q_DECLARE_METATYPE(Use)

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyImageIsNamed();
    void image_data();
    void image();
    void contactSheet();

private:
    QTemporaryDir m_dir;
};

void TestResources::initTestCase()
{
    Q_INIT_RESOURCE(velmora);
    QVERIFY(m_dir.isValid());
}

// The resource folder holds exactly the images the program loads: none missing, none forgotten.
void TestResources::everyImageIsNamed()
{
    QSet<QString> present;
    QDirIterator it(QStringLiteral(":/rc"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isFile())
            present.insert(it.filePath());
    }
    QStringList expected;
    for (const Resource& resource : kResources)
        expected.append(path(resource.name));
    QStringList found(present.begin(), present.end());
    expected.sort();
    found.sort();
    QCOMPARE(found, expected);
}

void TestResources::image_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Use>("use");
    for (const Resource& resource : kResources)
        QTest::newRow(resource.name) << QString(resource.name) << resource.use;
}

void TestResources::image()
{
    QFETCH(QString, name);
    QFETCH(Use, use);

    QImageReader reader(path(name));
    QCOMPARE(QString(reader.format()), QString("png"));
    const QImage image = load(name);
    QVERIFY2(!image.isNull(), qPrintable(path(name) + ": " + reader.errorString()));

    const SizeRule& rule = sizeRule(use);
    const QSize size = image.size();
    const QString sizeText = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    QVERIFY2(size.width() >= rule.min.width() && size.height() >= rule.min.height(),
             qPrintable(sizeText + " is too small"));
    QVERIFY2(size.width() <= rule.max.width() && size.height() <= rule.max.height(),
             qPrintable(sizeText + " is too large"));
    if (rule.square)
        QCOMPARE(size.width(), size.height());

    const Stats whole = stats(image, image.rect());
    switch (use) {
    case Use::Splash: {
        // A full picture, no holes.
        QCOMPARE(whole.minAlpha, 255);
        // Where the version lines go, black 12 px text must stay readable: light and plain.
        const Stats textArea = stats(image, QRect(330, 20, 200, 60));
        QVERIFY2(textArea.meanLuminance > 0.85,
                 qPrintable(QString::number(textArea.meanLuminance)));
        QVERIFY2(textArea.spread < 0.04, qPrintable(QString::number(textArea.spread)));
        // And the rest of it shows something: not a blank card.
        QVERIFY2(whole.spread > 0.1, qPrintable(QString::number(whole.spread)));
        break;
    }
    case Use::Diagram: {
        const int longer = std::max(size.width(), size.height());
        QVERIFY2(longer >= 100 && longer <= 130, qPrintable(sizeText));
        // Light, so that multiplying with the tint leaves the tint's colour.
        QVERIFY2(whole.meanLuminance > 0.75, qPrintable(QString::number(whole.meanLuminance)));
        // A shape on transparency, filling a good part of its box.
        QVERIFY2(whole.transparent > whole.pixels / 50, qPrintable(sizeText));
        QVERIFY2(whole.opaque > whole.pixels / 4, qPrintable(sizeText));
        // With some drawing inside the shape, not a flat silhouette.
        QVERIFY2(whole.spread > 0.05, qPrintable(QString::number(whole.spread)));
        break;
    }
    default:
        // Icons sit on whatever is behind them: transparent around, something drawn inside.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        QVERIFY2(whole.opaque > whole.pixels / 10, qPrintable(QString::number(whole.opaque)));
        break;
    }
}

void TestResources::contactSheet()
{
    const Sheet sheet = renderContactSheet();
    QVERIFY(!sheet.image.isNull());

    // Every picture drawn on the sheet at the size it is used still shows.
    for (const Cell& cell : sheet.cells)
        QVERIFY2(inkShare(sheet.image, cell) > 0.05, qPrintable(cell.label));
    // The splash, each toolbar and small icon, three tints and the full size of each
    // diagram symbol, two sizes of each terminal symbol.
    int expectedCells = 0;
    for (const Resource& resource : kResources)
        expectedCells += resource.use == Use::Diagram ? 4 : resource.use == Use::Terminal ? 2 : 1;
    QCOMPARE(sheet.cells.size(), expectedCells);

    QString file = qEnvironmentVariable("VELMORA_CONTACT_SHEET");
    if (file.isEmpty())
        file = m_dir.filePath(QStringLiteral("contact-sheet.png"));
    QVERIFY2(sheet.image.save(file, "PNG"), qPrintable(file));
    const QImage saved(file);
    QCOMPARE(saved.size(), sheet.image.size());
    qInfo("contact sheet: %s", qPrintable(file));
}

QTEST_MAIN(TestResources)
#include "test_resources.moc"
