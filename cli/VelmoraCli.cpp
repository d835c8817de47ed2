#include "VelmoraCli.h"

#include "VelmoraConfigText.h"

#include "device/VelmoraApplicationTraits.h"
#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverExtModule.h"
#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "firmware/Bootloader.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"
#include "usb/USBPacketProtocol.h"

#include <algorithm>
#include <cctype>

namespace VelmoraCli {

namespace {

struct Options {
    QString device; // serial number chosen with --device
    QString command;
    QStringList arguments;
};

bool parseOptions(const QStringList& args, Options* options, QString* error)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (options->command.isEmpty() && arg == QLatin1String("--device")) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("--device needs a serial number");
                return false;
            }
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
    if (options->command.isEmpty()) {
        *error = QStringLiteral("no command given");
        return false;
    }
    return true;
}

// index, serial number, description, whether this program supports it, whether another program
// holds it; tab-separated so that descriptions with blanks stay one field.
int list(const Options& options, QTextStream& out, QTextStream& err)
{
    if (!options.arguments.isEmpty()) {
        err << "list takes no arguments\n" << usage();
        return Usage;
    }
    const VelmoraApplicationTraits traits;
    const auto devices = USBDriver::listDevices(true);
    for (const auto& device : devices) {
        const bool supported =
            traits.supports(device->parsedSerialNumber()) == USBIDeviceTraits::Supported;
        out << device->index() << '\t' << device->serialNumber() << '\t' << device->description()
            << '\t' << (supported ? "supported" : "unsupported") << '\t'
            << (device->isOpen() ? "in-use" : "free") << '\n';
    }
    return Ok;
}

// One open instrument on the packet protocol, for the commands that talk to it.
class Connection
{
public:
    Connection()
        : m_protocol(std::make_shared<USBPacketProtocol>())
    {
        m_driver.setProtocol(m_protocol);
    }

    // Opens the instrument with the given serial number, or the first supported one.
    bool open(const QString& serialNumber, QTextStream& err)
    {
        const VelmoraApplicationTraits traits;
        std::shared_ptr<USBDevice> chosen;
        const auto devices = USBDriver::listDevices(true);
        for (const auto& device : devices) {
            const bool wanted =
                serialNumber.isEmpty()
                    ? traits.supports(device->parsedSerialNumber()) == USBIDeviceTraits::Supported
                    : device->serialNumber() == serialNumber;
            if (wanted) {
                chosen = device;
                break;
            }
        }
        if (!chosen) {
            err << "velmora-cli: "
                << (serialNumber.isEmpty() ? QStringLiteral("no supported instrument attached")
                                           : QStringLiteral("no instrument %1").arg(serialNumber))
                << '\n';
            return false;
        }
        const USBResult opened = m_driver.open(chosen);
        if (!opened.isSuccess()) {
            err << "velmora-cli: " << opened.text() << '\n';
            return false;
        }
        return true;
    }

    USBDriver& driver() { return m_driver; }

private:
    std::shared_ptr<USBPacketProtocol> m_protocol;
    USBDriver m_driver;
};

struct Instruction {
    int code = 0;
    QByteArray data;
};

// CODE[:HEXBYTES], the code in decimal or 0x-hex.
bool parseInstruction(const QString& text, Instruction* instruction, QString* error)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    const QString codeText = colon < 0 ? text : text.left(colon);
    bool ok = false;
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
        auto request = std::make_shared<VelmoraDriverCommRequest>(instruction.code);
        request->setData(instruction.data);
        const USBResult result = connection.driver().sendRequest(request);
        out << QStringLiteral("0x%1").arg(instruction.code, 2, 16, QLatin1Char('0')) << '\t'
            << result.text() << '\t' << hexBytes(request->receivedData()) << '\n';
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
    USBResult result = Bootloader().readSignature(connection.driver(), &signature);
    if (!result.isSuccess()) {
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    auto request =
        std::make_shared<VelmoraDriverCommRequest>(VelmoraDriverCommRequest::ReadExtModules);
    result = connection.driver().sendRequest(request);
    const auto modules = result.isSuccess()
                             ? VelmoraDriverExtModule::fromBytes(request->receivedData())
                             : std::nullopt;
    if (!modules) {
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    const auto module = [&](int channel) {
        return modules->isModulePresent(channel) ? "Current log amplifier" : "None";
    };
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

} // namespace

QString usage()
{
    return QStringLiteral("usage: velmora-cli [--simulate] [--device SERIAL] COMMAND ...\n"
                          "commands:\n"
                          "  list    the attached instruments: index, serial number, "
                          "description, supported|unsupported, free|in-use\n"
                          "  show FILE.vmc\n"
                          "          every key of a configuration file as block.key = value\n"
                          "  send CODE[:HEXBYTES] ...\n"
                          "          sends each instruction in turn and prints code, result and "
                          "reply bytes in hex\n"
                          "  info    the instrument's description, serial number, firmware and "
                          "extension modules\n");
}

int run(const QStringList& args, QTextStream& out, QTextStream& err)
{
    Options options;
    QString error;
    if (!parseOptions(args, &options, &error)) {
        err << "velmora-cli: " << error << '\n' << usage();
        return Usage;
    }
    if (options.command == QLatin1String("list"))
        return list(options, out, err);
    if (options.command == QLatin1String("show"))
        return show(options, out, err);
    if (options.command == QLatin1String("send"))
        return send(options, out, err);
    if (options.command == QLatin1String("info"))
        return info(options, out, err);
    err << "velmora-cli: unknown command " << options.command << '\n' << usage();
    return Usage;
}

} // namespace VelmoraCli
