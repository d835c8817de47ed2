/*
 * Turns a command line into one command and returns that command's exit code. run answers a lone
 * --version itself. Otherwise parseOptions splits the words into an optional device serial, the
 * command and that command's own arguments, and run matches the command against fixed names and
 * hands the options, or just the arguments and the device, to one handler. Each handler here
 * checks its argument count first, printing usage and returning Usage on a mismatch, and only
 * afterwards opens a Connection if it needs one. So a wrong argument never reaches the instrument.
 * Instrument and file failures print a message to err and return Failed.
 */
#include "VelmoraCli.h"

#include "VelmoraCliConnection.h"
#include "VelmoraCliFirmware.h"
#include "VelmoraCliMeasure.h"
#include "VelmoraCliUpdates.h"
#include "VelmoraConfigText.h"

#include "device/VelmoraApplicationTraits.h"
#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverExtModule.h"
#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "firmware/Bootloader.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

#include "VelmoraVersion.h"

#include <algorithm>
#include <cctype>

namespace VelmoraCli {

namespace {

// What parseOptions fills: device and command stay empty unless given, and arguments holds every
// word after the command, unchanged.
struct Options {
    QString device; // serial number chosen with --device
    QString command;
    QStringList arguments;
};

// Options count only before the command. Once command is set, every later word goes to arguments,
// including "--device" or other "--" words, so commands can take their own flags. Example:
// "--device X read-config --out f" gives device X, command read-config and arguments [--out, f].
bool parseOptions(const QStringList& args, Options* options, QString* error)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (options->command.isEmpty() && arg == QLatin1String("--device")) {
            // A trailing --device has no serial to take.
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("--device needs a serial number");
                return false;
            }
            // ++i consumes the serial so it is not also read as the command; a second --device
            // before the command overwrites the first.
            options->device = args.at(++i);
        } else if (options->command.isEmpty() && arg.startsWith(QLatin1String("--"))) {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        } else if (options->command.isEmpty()) {
            options->command = arg;
        } else {
            options->arguments.append(arg);
        }
    }
    // Reached with empty args or with only "--device SERIAL".
    if (options->command.isEmpty()) {
        *error = QStringLiteral("no command given");
        return false;
    }
    return true;
}

// index, serial number, description, whether this program supports it, whether it can be used
// (another program may hold it, or this user may lack the rights to it); tab-separated so that
// descriptions with blanks stay one field.
int list(const Options& options, QTextStream& out, QTextStream& err)
{
    if (!options.arguments.isEmpty()) {
        err << "list takes no arguments\n" << usage();
        return Usage;
    }
    const VelmoraApplicationTraits traits;
    // Each listed device becomes one output row, in the order the driver returns them.
    const auto devices = USBDriver::listDevices(true);
    bool withoutAccess = false;
    for (const auto& device : devices) {
        const bool supported =
            traits.supports(device->parsedSerialNumber()) == USBIDeviceTraits::Supported;
        // no-access replaces in-use or free, so a device that is both open and inaccessible shows
        // as no-access.
        const char* state = device->isOpen() ? "in-use" : "free";
        if (!device->isAccessible()) {
            state = "no-access";
            withoutAccess = true;
        }
        out << device->index() << '\t' << device->serialNumber() << '\t' << device->description()
            << '\t' << (supported ? "supported" : "unsupported") << '\t' << state << '\n';
    }
    // The explanation goes to err once, after all rows, so out keeps only tab-separated rows.
    if (withoutAccess)
        err << USBDevice::noAccessText() << '\n';
    // Ok even when no device is attached, in which case nothing is printed to out.
    return Ok;
}

// One parsed CODE[:HEXBYTES] argument; data stays empty when there is no colon.
struct Instruction {
    int code = 0;
    QByteArray data;
};

// CODE[:HEXBYTES], the code in decimal or 0x-hex.
bool parseInstruction(const QString& text, Instruction* instruction, QString* error)
{
    // Only the first colon splits; any later colon lands in the hex part and fails the hex check.
    const int colon = text.indexOf(QLatin1Char(':'));
    const QString codeText = colon < 0 ? text : text.left(colon);
    bool ok = false;
    // "0x1A" is read as base 16 from "1A" and "26" as base 10, so both give 26. A bare "0x" or a
    // non-number leaves ok false. A number only passes if VelmoraDriverCommRequest knows it.
    const int code = codeText.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                         ? codeText.mid(2).toInt(&ok, 16)
                         : codeText.toInt(&ok, 10);
    if (!ok || !VelmoraDriverCommRequest::isKnownInstruction(code)) {
        *error = QStringLiteral("unknown instruction %1").arg(codeText);
        return false;
    }
    QByteArray data;
    if (colon >= 0) {
        const QByteArray hex = text.mid(colon + 1).toLatin1();
        // The check is needed because QByteArray::fromHex skips non-hex characters instead of
        // reporting them. An empty part after the colon passes, so "0x41:" gives no data, just
        // like "0x41". "0x41:0a0B" gives data 0x0a 0x0b.
        const bool hexOnly = std::all_of(hex.cbegin(), hex.cend(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        });
        if (!hexOnly || hex.size() % 2 != 0) {
            *error = QStringLiteral("bad data bytes in %1").arg(text);
            return false;
        }
        data = QByteArray::fromHex(hex);
    }
    instruction->code = code;
    instruction->data = data;
    return true;
}

// toHex with a separator gives "0a 0b" for those two bytes, and an empty string for no reply.
QString hexBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

// Sends each instruction in turn, synchronously, over one connection. Per instruction a line:
// code, result, reply bytes in hex. The first failure ends the run with exit 1.
int send(const Options& options, QTextStream& out, QTextStream& err)
{
    if (options.arguments.isEmpty()) {
        err << "send needs at least one instruction\n" << usage();
        return Usage;
    }
    // Every argument is parsed before the connection opens, so one bad instruction returns Usage
    // without sending anything.
    QVector<Instruction> instructions;
    for (const QString& text : options.arguments) {
        Instruction instruction;
        QString error;
        if (!parseInstruction(text, &instruction, &error)) {
            err << "velmora-cli: " << error << '\n' << usage();
            return Usage;
        }
        instructions.append(instruction);
    }

    Connection connection;
    if (!connection.open(options.device, err))
        return Failed;
    for (const Instruction& instruction : qAsConst(instructions)) {
        // A fresh request per instruction, so receivedData holds only this instruction's reply.
        auto request = std::make_shared<VelmoraDriverCommRequest>(instruction.code);
        request->setData(instruction.data);
        const USBResult result = connection.driver().sendRequest(request);
        // The code is padded to two hex digits, so 10 prints as "0x0a". The line is written before
        // the failure check, so the failing instruction also shows its result on out.
        out << QStringLiteral("0x%1").arg(instruction.code, 2, 16, QLatin1Char('0')) << '\t'
            << result.text() << '\t' << hexBytes(request->receivedData()) << '\n';
        // Anything that is not isSuccess stops the run, and the remaining instructions are never
        // sent.
        if (!result.isSuccess()) {
            err << "velmora-cli: " << result.text() << '\n';
            return Failed;
        }
    }
    return Ok;
}

// The connected instrument as the home tab shows it: its product signature and its extension
// modules, one "key: value" line each.
int info(const Options& options, QTextStream& out, QTextStream& err)
{
    if (!options.arguments.isEmpty()) {
        err << "info takes no arguments\n" << usage();
        return Usage;
    }
    Connection connection;
    if (!connection.open(options.device, err))
        return Failed;
    ProductSignature signature;
    // The signature comes through the bootloader's reader over the same driver connection.
    USBResult result = Bootloader().readSignature(connection.driver(), &signature);
    if (!result.isSuccess()) {
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    auto request =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::ReadExtModules);
    result = connection.driver().sendRequest(request);
    // A failed request and a reply fromBytes cannot decode both leave modules empty and end the
    // command.
    const auto modules = result.isSuccess()
                             ? VelmoraDriverExtModule::fromBytes(request->receivedData())
                             : std::nullopt;
    if (!modules) {
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    // Channels 0 and 1 are printed as modules 1 and 2.
    const auto module = [&](int channel) {
        return modules->isModulePresent(channel) ? "Current log amplifier" : "None";
    };
    // The date fields are zero-padded, so month 3 prints as "03" and a year is always at least
    // four digits.
    const QLatin1Char zero('0');
    out << "description: " << signature.description << '\n'
        << "serial-number: " << signature.serialNumber << '\n'
        << "firmware-version: " << signature.firmwareMajor << '.' << signature.firmwareMinor << '\n'
        << "firmware-date: "
        << QStringLiteral("%1-%2-%3")
               .arg(signature.firmwareYear, 4, 10, zero)
               .arg(signature.firmwareMonth, 2, 10, zero)
               .arg(signature.firmwareDay, 2, 10, zero)
        << '\n'
        << "extension-module-1: " << module(0) << '\n'
        << "extension-module-2: " << module(1) << '\n';
    return Ok;
}

// Prints every block of a configuration file; a file that cannot be read gives the message the
// program would show and exit 1.
int show(const Options& options, QTextStream& out, QTextStream& err)
{
    if (options.arguments.size() != 1) {
        err << "show takes one configuration file\n" << usage();
        return Usage;
    }
    VelmoraDocument document;
    // load returns an empty string on success and the message to show otherwise. The name is used
    // exactly as given, with no extension added.
    const QString error = VelmoraConfigurationFile::load(options.arguments.first(), &document);
    if (!error.isEmpty()) {
        err << error << '\n';
        return Failed;
    }
    const QStringList lines = VelmoraConfigText::describe(document);
    for (const QString& line : lines)
        out << line << '\n';
    return Ok;
}

// Reads every block back from the instrument and prints it like show, or saves it.
int readConfig(const Options& options, QTextStream& out, QTextStream& err)
{
    QString outFile;
    const QStringList& args = options.arguments;
    // Only the exact form "--out FILE" is accepted; "--out" alone, or any other word, is a usage
    // error.
    if (args.size() == 2 && args.at(0) == QLatin1String("--out"))
        outFile = args.at(1);
    else if (!args.isEmpty()) {
        err << "read-config takes only --out FILE.vmc\n" << usage();
        return Usage;
    }
    Connection connection;
    if (!connection.open(options.device, err))
        return Failed;
    VelmoraDocument document;
    // On failure, nothing is printed or saved, even if some blocks were already decoded.
    const USBResult result = connection.readBack(document);
    if (!result.isSuccess()) {
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    if (outFile.isEmpty()) {
        const QStringList lines = VelmoraConfigText::describe(document);
        for (const QString& line : lines)
            out << line << '\n';
        return Ok;
    }
    // The adjusted name is both the one written and the one the message reports.
    const QString fileName = VelmoraConfigurationFile::withExtension(outFile);
    const QString error = VelmoraConfigurationFile::save(fileName, document);
    if (!error.isEmpty()) {
        err << error << '\n';
        return Failed;
    }
    out << "Configuration saved to " << fileName << '\n';
    return Ok;
}

// Sends a configuration file to the instrument, reads it back and prints what the instrument
// holds now, like read-config, after a first line that names the file.
int upload(const Options& options, QTextStream& out, QTextStream& err)
{
    if (options.arguments.size() != 1) {
        err << "upload takes one configuration file\n" << usage();
        return Usage;
    }
    // Unlike show, the extension adjustment is applied before loading.
    const QString fileName = VelmoraConfigurationFile::withExtension(options.arguments.first());
    VelmoraDocument document;
    const QString error = VelmoraConfigurationFile::load(fileName, &document);
    if (!error.isEmpty()) {
        err << error << '\n';
        return Failed;
    }
    Connection connection;
    if (!connection.open(options.device, err))
        return Failed;
    // Connection::upload ends by reading back into document, so the lines below describe what the
    // instrument holds, not the file as loaded.
    const USBResult result = connection.upload(document);
    if (!result.isSuccess()) {
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    out << "Configuration uploaded from " << fileName << '\n';
    const QStringList lines = VelmoraConfigText::describe(document);
    for (const QString& line : lines)
        out << line << '\n';
    return Ok;
}

} // namespace

// The other command groups append their own usage text, so the full help is this text followed by
// theirs.
QString usage()
{
    return QStringLiteral("usage: velmora-cli [--simulate] [--device SERIAL] COMMAND ...\n"
                          "       velmora-cli --version\n"
                          "commands:\n"
                          "  list    the attached instruments: index, serial number, "
                          "description, supported|unsupported, free|in-use|no-access\n"
                          "  show FILE.vmc\n"
                          "          every key of a configuration file as block.key = value\n"
                          "  send CODE[:HEXBYTES] ...\n"
                          "          sends each instruction in turn and prints code, result and "
                          "reply bytes in hex\n"
                          "  info    the instrument's description, serial number, firmware and "
                          "extension modules\n"
                          "  read-config [--out FILE.vmc]\n"
                          "          reads every block back from the instrument and prints it "
                          "like show, or saves it\n"
                          "  upload FILE.vmc\n"
                          "          sends a configuration file to the instrument, reads it "
                          "back and prints it like read-config\n") +
           measureUsage() + recordUsage() + updatesUsage() + firmwareUsage();
}

int run(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream* in)
{
    // --version is only recognised as the sole word; with anything else it reaches parseOptions
    // and is rejected as an unknown option.
    if (args == QStringList(QStringLiteral("--version"))) {
        out << "velmora-cli " << VELMORA_VERSION_TEXT << '\n';
        return Ok;
    }
    Options options;
    QString error;
    if (!parseOptions(args, &options, &error)) {
        err << "velmora-cli: " << error << '\n' << usage();
        return Usage;
    }
    // Command names are compared exactly and are case-sensitive.
    if (options.command == QLatin1String("list"))
        return list(options, out, err);
    if (options.command == QLatin1String("show"))
        return show(options, out, err);
    if (options.command == QLatin1String("send"))
        return send(options, out, err);
    if (options.command == QLatin1String("info"))
        return info(options, out, err);
    if (options.command == QLatin1String("read-config"))
        return readConfig(options, out, err);
    if (options.command == QLatin1String("upload"))
        return upload(options, out, err);
    // The update commands get only the arguments, not the device. measure, record and
    // firmware-update also get the chosen serial.
    if (options.command == QLatin1String("check-updates"))
        return checkUpdates(options.arguments, out, err);
    if (options.command == QLatin1String("install-archive"))
        return installArchive(options.arguments, out, err);
    if (options.command == QLatin1String("measure"))
        return measure(options.arguments, options.device, out, err);
    if (options.command == QLatin1String("record"))
        return record(options.arguments, options.device, out, err);
    // Only firmware-update gets the terminal stream, which may be null.
    if (options.command == QLatin1String("firmware-update"))
        return firmwareUpdate(options.arguments, options.device, out, err, in);
    err << "velmora-cli: unknown command " << options.command << '\n' << usage();
    return Usage;
}

} // namespace VelmoraCli
