#include "serial/EnumComPorts.h"

#include <libserialport.h>

#include <QString>
#include <algorithm>
#include <cerrno>

#include "serial/EComPort.h"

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

// The ports libserialport finds; it leaves out on-board ports that have no UART behind them.
class SystemComPortSource final : public ComPortSource {
public:
    int List(std::vector<std::string>& names) override
    {
        sp_port** ports = nullptr;
        const sp_return result = sp_list_ports(&ports);
        if (result != SP_OK)
            return ErrnoOf(result);
        for (sp_port** p = ports; *p; ++p)
            names.emplace_back(sp_get_port_name(*p));
        sp_free_port_list(ports);
        return 0;
    }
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
