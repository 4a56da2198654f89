#include "tests/app/FormHarness.h"

#include <gtest/gtest.h>

#include <QFile>

#include "framework/Application.h"
#include "storage/JvAppXMLFileStorage.h"

namespace {
void Prepare(const QTemporaryDir& dir)
{
    Application().Title = "Brixel";
    if (!dir.isValid())
        ADD_FAILURE() << "no temporary folder";
}
}  // namespace

FormHarness::FormHarness(std::vector<std::string> ports) : ports_(std::make_unique<ListedPorts>(std::move(ports)))
{
    Prepare(dir_);
    previous_ = SetComPortSource(ports_.get());
    replaced_ = true;
}

FormHarness::FormHarness(SystemPorts) { Prepare(dir_); }

FormHarness::~FormHarness()
{
    form_.reset();
    if (replaced_)
        SetComPortSource(previous_);
}

TForm1& FormHarness::Open(bool show)
{
    form_ = std::make_unique<TForm1>(nullptr, SettingsLocation{SettingsPath(), {}, false}, namedFile_);
    if (show)
        form_->show();
    return *form_;
}

std::string FormHarness::SettingsPath() const { return dir_.filePath(QStringLiteral("Brixel.xml")).toStdString(); }

bool FormHarness::SettingsExist() const { return QFile::exists(QString::fromStdString(SettingsPath())); }

std::string FormHarness::ReadSettings() const
{
    QFile f(QString::fromStdString(SettingsPath()));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

void FormHarness::WriteSettings(const std::string& bytes) const
{
    QFile f(QString::fromStdString(SettingsPath()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
}

std::string CrLfLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}
