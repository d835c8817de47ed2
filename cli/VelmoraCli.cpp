#include "VelmoraCli.h"

#include "device/VelmoraApplicationTraits.h"
#include "usb/USBDevice.h"
#include "usb/USBDriver.h"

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

} // namespace

QString usage()
{
    return QStringLiteral("usage: velmora-cli [--simulate] [--device SERIAL] COMMAND ...\n"
                          "commands:\n"
                          "  list    the attached instruments: index, serial number, "
                          "description, supported|unsupported, free|in-use\n");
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
    err << "velmora-cli: unknown command " << options.command << '\n' << usage();
    return Usage;
}

} // namespace VelmoraCli
