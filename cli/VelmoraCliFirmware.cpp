/*
 * Runs the firmware-update command. It checks its arguments and gives a PackageFirmwareUpdater the
 * package file. The updater is attached to the connection state before the instrument is opened,
 * so the check and any writing happen inside the open. Afterwards it reads the bootloader
 * signature to print the version the instrument now reports. TerminalPrompt is the updater's user
 * interface: it turns the question, phase texts and page counts into lines on out, and reads the
 * answer from in.
 */
#include "VelmoraCliFirmware.h"

#include "VelmoraCli.h"
#include "VelmoraCliConnection.h"

#include "device/VelmoraApplicationTraits.h"
#include "firmware/Bootloader.h"
#include "firmware/PackageFirmwareUpdater.h"

#include <QFileInfo>

namespace VelmoraCli {

namespace {

// Phases and page progress as plain lines; the question from --yes or the terminal.
class TerminalPrompt : public PackageFirmwareUpdater::IUserInterface
{
public:
    TerminalPrompt(bool yes, QTextStream& out, QTextStream& err, QTextStream* in)
        : m_yes(yes)
        , m_out(out)
        , m_err(err)
        , m_pIn(in)
    {
    }

    // With --yes the answer is yes at once. Otherwise only a trimmed, case-insensitive y or yes
    // read from the terminal counts, so an empty line declines. With no terminal the question is
    // declined and err says why.
    bool askToUpdate(const QString& question, bool mandatory) override
    {
        Q_UNUSED(mandatory)
        m_out << question << '\n';
        if (m_yes) {
            m_out << "answer: yes (--yes)\n";
            return true;
        }
        if (!m_pIn) {
            m_err << "velmora-cli: no terminal to ask; pass --yes to update\n";
            return false;
        }
        m_out << "[y/N] ";
        m_out.flush();
        const QString answer = m_pIn->readLine().trimmed().toLower();
        return answer == QLatin1String("y") || answer == QLatin1String("yes");
    }
    void updateStarted(const QString& text) override { updateStatus(text); }
    void updateStatus(const QString& text) override
    {
        // The last line is what is new: the first ones repeat the warning not to unplug.
        const QStringList lines = text.split(QLatin1Char('\n'));
        // The first status of an update, or any one-line status, is printed whole; later
        // multi-line ones print only their last line. updateFinished clears the record, so the
        // next update starts whole again.
        if (m_lastStatus.isEmpty() || lines.size() == 1)
            m_out << text << '\n';
        else
            m_out << lines.last() << '\n';
        m_lastStatus = text;
        m_out.flush();
    }
    void updateProgress(int written, int total) override
    {
        // About sixteen lines per image, and always the last page.
        const int step = qMax(1, total / 16);
        if (written == total || written % step == 0) {
            m_out << "pages-written: " << written << '/' << total << '\n';
            m_out.flush();
        }
    }
    void updateFinished() override { m_lastStatus.clear(); }

private:
    bool m_yes;
    QTextStream& m_out;
    QTextStream& m_err;
    QTextStream* m_pIn;
    QString m_lastStatus;
};

} // namespace

QString firmwareUsage()
{
    return QStringLiteral("  firmware-update PACKAGE.pkg [--yes]\n"
                          "          connects with the firmware check of the program using this "
                          "package, asks (or takes --yes), writes it, then prints the firmware "
                          "version the instrument reports\n");
}

int firmwareUpdate(const QStringList& arguments, const QString& device, QTextStream& out,
                   QTextStream& err, QTextStream* in)
{
    QStringList args = arguments;
    // Every --yes is removed and counted, wherever it stands. What remains must be exactly one
    // argument that does not look like an option.
    const bool yes = args.removeAll(QStringLiteral("--yes")) > 0;
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--"))) {
        err << "firmware-update takes one package file and --yes\n" << usage();
        return Usage;
    }
    const QString packageFile = args.first();
    const QFileInfo info(packageFile);
    if (!info.isFile() || !info.isReadable()) {
        err << "velmora-cli: cannot read " << packageFile << '\n';
        return Failed;
    }

    TerminalPrompt prompt(yes, out, err, in);
    auto updater =
        std::make_shared<PackageFirmwareUpdater>(&prompt, QStringLiteral("Velmora"), true);
    updater->setPackageFile(packageFile);

    Connection connection;
    // Traits and updater must be on the state before open, because open is where the package check
    // runs.
    connection.state().setTraits(std::make_shared<VelmoraApplicationTraits>());
    connection.state().setUpdater(updater);
    if (!connection.open(device, err))
        return Failed;

    const USBResult result = updater->lastResult();
    if (!result.isSuccess()) {
        // A warning lets the connection stand, but the update this command was for did not run.
        err << "velmora-cli: " << result.text() << '\n';
        return Failed;
    }
    // An update that did not happen is not a failure here: the version is still read and printed.
    if (!updater->lastUpdated())
        out << "firmware not updated\n";

    ProductSignature signature;
    const USBResult read = Bootloader().readSignature(connection.driver(), &signature);
    if (!read.isSuccess()) {
        err << "velmora-cli: " << read.text() << '\n';
        return Failed;
    }
    // The year is padded to four digits and month and day to two, so month 4 and day 7 print as 04
    // and 07.
    const QLatin1Char zero('0');
    out << "firmware-version: " << signature.firmwareMajor << '.' << signature.firmwareMinor << '\n'
        << "firmware-date: "
        << QStringLiteral("%1-%2-%3")
               .arg(signature.firmwareYear, 4, 10, zero)
               .arg(signature.firmwareMonth, 2, 10, zero)
               .arg(signature.firmwareDay, 2, 10, zero)
        << '\n';
    return Ok;
}

} // namespace VelmoraCli
