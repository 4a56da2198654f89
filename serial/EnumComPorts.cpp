#include "serial/EnumComPorts.h"

#include <libserialport.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <map>

#include "serial/EComPort.h"
#include "serial/device/StableNames.h"

namespace {

// libserialport's own codes carry no errno; give each the nearest one.
int ErrnoOf(sp_return result)
{
    switch (result) {
    case SP_ERR_FAIL: {
        const int code = sp_last_error_code();
        return code != 0 ? code : EIO;
    }
    case SP_ERR_MEM: return ENOMEM;
    case SP_ERR_SUPP: return ENOTSUP;
    case SP_ERR_ARG: return EINVAL;
    default: return EIO;
    }
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

ComPortDetails DetailsOf(sp_port* port)
{
    ComPortDetails d;
    d.description = Text(sp_get_port_description(port));
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
        d.usbManufacturer = Text(sp_get_port_usb_manufacturer(port));
        d.usbProduct = Text(sp_get_port_usb_product(port));
        d.serialNumber = Text(sp_get_port_usb_serial(port));
        int vendor = -1, product = -1;
        if (sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
            d.usbVendorId = vendor;
            d.usbProductId = product;
        }
    }
    return d;
}

// The ports libserialport finds; it leaves out on-board ports that have no UART behind them.
// The details come from the same scan as the names.
class SystemComPortSource final : public ComPortSource {
public:
    int List(std::vector<std::string>& names) override
    {
        details_.clear();
        sp_port** ports = nullptr;
        const sp_return result = sp_list_ports(&ports);
        if (result != SP_OK)
            return ErrnoOf(result);
        const std::map<std::string, std::string> stable = StableDeviceNames();
        for (sp_port** p = ports; *p; ++p) {
            names.emplace_back(Text(sp_get_port_name(*p)));
            ComPortDetails& d = details_[names.back()] = DetailsOf(*p);
            if (const auto found = stable.find(ResolvedDevicePath(names.back())); found != stable.end())
                d.stableName = found->second;
        }
        sp_free_port_list(ports);
        return 0;
    }

    ComPortDetails Details(const std::string& name) override
    {
        const auto found = details_.find(name);
        return found == details_.end() ? ComPortDetails{} : found->second;
    }

private:
    std::map<std::string, ComPortDetails> details_;
};

SystemComPortSource systemSource;
ComPortSource* currentSource = &systemSource;

}  // namespace

ComPortSource* SetComPortSource(ComPortSource* source)
{
    ComPortSource* previous = currentSource;
    currentSource = source ? source : &systemSource;
    return previous == &systemSource ? nullptr : previous;
}

ComPortDetails DescribeComPort(const std::string& name) { return currentSource->Details(name); }

void EnumComPorts(QStringList& list)
{
    std::vector<std::string> names;
    if (const int code = currentSource->List(names); code != 0)
        throw EComPort(CError_RegError, code);

    // Fold case first so the collation compares letters only; no numeric ordering.
    struct Entry {
        QString folded;
        QString text;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) {
        QString text = QString::fromStdString(name);
        entries.push_back({text.toCaseFolded(), text});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return QString::localeAwareCompare(a.folded, b.folded) < 0;
    });

    QStringList sorted;
    sorted.reserve(static_cast<qsizetype>(entries.size()));
    for (Entry& e : entries)
        sorted.push_back(std::move(e.text));
    list = std::move(sorted);
}
