// Writes a firmware package file from a hex image, with the program's cipher and key.
// Exit codes: 0 written, 1 file or image error, 2 usage.

#include "firmware/BootloaderHexData.h"
#include "firmware/FirmwarePackageWriter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

// The instrument's flash page size; an image must fit the bootloader's one-byte page index.
constexpr int InstrumentPageSize = 256;

// Parses text as a base-10 integer and accepts only zero or more. For example, "3" gives 3, while
// "-1", "3.0" and "0x3" are refused. On refusal *value is left as it was.
bool parseVersionPart(const QString& text, int* value)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    if (!ok || number < 0)
        return false;
    *value = number;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora-make-package"));
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes a Velmora firmware package file from a hex image."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("major"),
                                 QStringLiteral("Firmware major version."));
    parser.addPositionalArgument(QStringLiteral("minor"),
                                 QStringLiteral("Firmware minor version."));
    parser.addPositionalArgument(QStringLiteral("date"),
                                 QStringLiteral("Firmware date, yyyy-MM-dd."));
    parser.addPositionalArgument(QStringLiteral("hexfile"),
                                 QStringLiteral("The image (hex records)."));
    parser.addPositionalArgument(QStringLiteral("output"),
                                 QStringLiteral("The package file to write."));
    // The default is given as text, the string form of InstrumentPageSize, so --page-size can be
    // left out and still reads as 256 below.
    QCommandLineOption pageSizeOption(
        QStringLiteral("page-size"),
        QStringLiteral("Flash page size checked against (default 256)."), QStringLiteral("bytes"),
        QString::number(InstrumentPageSize));
    parser.addOption(pageSizeOption);
    QCommandLineOption sampleOption(
        QStringLiteral("sample-image"),
        QStringLiteral("Instead of reading hexfile (then left out), make up an image of this many "
                       "pages, e.g. for the virtual instrument."),
        QStringLiteral("pages"));
    parser.addOption(sampleOption);
    parser.process(app);

    // The list is a copy rather than const, because the sample case may insert into it.
    QStringList args = parser.positionalArguments();
    const bool sample = parser.isSet(sampleOption);
    int samplePages = 0;
    if (sample) {
        bool pagesOk = false;
        samplePages = parser.value(sampleOption).toInt(&pagesOk);
        // The page count must be an integer from 1 to BootloaderHexData::MaxPageCount. A failed
        // check exits with the usage code 2, not 1.
        if (!pagesOk || samplePages < 1 || samplePages > BootloaderHexData::MaxPageCount) {
            err << "velmora-make-package: --sample-image needs 1 to "
                << BootloaderHexData::MaxPageCount << " pages\n";
            return 2;
        }
        // The hex file's place stays, so that the other arguments keep theirs.
        if (args.size() == 4)
            args.insert(3, QString());
    }
    // After the insertion for --sample-image there must be exactly five arguments. If a sample run
    // is still given five, its fourth argument keeps its place but is never read.
    if (args.size() != 5) {
        err << parser.helpText();
        return 2;
    }
    int major = 0;
    int minor = 0;
    // Short-circuit order: the minor version is not parsed once the major one fails, and both
    // failures give the same message.
    if (!parseVersionPart(args.at(0), &major) || !parseVersionPart(args.at(1), &minor)) {
        err << "velmora-make-package: major and minor must be non-negative integers\n";
        return 2;
    }
    const QDate date = QDate::fromString(args.at(2), QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) {
        err << "velmora-make-package: the date must be a valid yyyy-MM-dd date\n";
        return 2;
    }
    bool pageSizeOk = false;
    // The value falls back to the default of 256 when the option is absent. Zero, negative or
    // non-numeric values are refused.
    const int pageSize = parser.value(pageSizeOption).toInt(&pageSizeOk);
    if (!pageSizeOk || pageSize <= 0) {
        err << "velmora-make-package: --page-size must be a positive integer\n";
        return 2;
    }

    QByteArray hexText;
    if (sample) {
        // The sample is capped at 0x10000 bytes. For example, 256 pages of 256 bytes is exactly
        // 65536 and is accepted, while 257 pages are refused.
        if (samplePages * pageSize > 0x10000) {
            err << "velmora-make-package: a sample image has at most 64 KiB\n";
            return 2;
        }
        // The version is folded into one number for the sample image: version 2.15 gives 2 * 1000
        // + 15 = 2015.
        hexText = makeHexText(makeSampleImage(samplePages, pageSize, major * 1000 + minor));
    } else {
        QFile hexFile(args.at(3));
        if (!hexFile.open(QIODevice::ReadOnly)) {
            err << "velmora-make-package: cannot read " << args.at(3) << ": "
                << hexFile.errorString() << "\n";
            return 1;
        }
        // The hex text is kept as read, unparsed, because the same bytes are both checked below
        // and packaged.
        hexText = hexFile.readAll();
    }

    // Refuse what the program would refuse to write.
    const BootloaderHexData image(hexText);
    // An empty refusal means the image passes for this page size. Any text is the reason it would
    // be refused.
    const QString refusal = image.writeRefusal(pageSize);
    if (!refusal.isEmpty()) {
        err << "velmora-make-package: " << args.at(3) << ": " << refusal << "\n";
        return 1;
    }

    // The package folder of a fresh home does not exist yet.
    const QFileInfo target(args.at(4));
    // QDir::mkpath also returns true when the folder already exists, so only a real failure to
    // create it stops the run.
    if (!QDir().mkpath(target.absolutePath())) {
        err << "velmora-make-package: cannot create the folder " << target.absolutePath() << "\n";
        return 1;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit(). A failure
    // therefore leaves any existing package untouched.
    QSaveFile output(args.at(4));
    if (!output.open(QIODevice::WriteOnly)) {
        err << "velmora-make-package: cannot write " << args.at(4) << ": " << output.errorString()
            << "\n";
        return 1;
    }
    // The package is built from the hex text itself, not from the parsed image checked above.
    output.write(makeFirmwarePackageFile(major, minor, date, hexText));
    if (!output.commit()) {
        err << "velmora-make-package: cannot write " << args.at(4) << ": " << output.errorString()
            << "\n";
        return 1;
    }
    return 0;
}
