// What a report view shows: the datagrams kept on disk and the reports' geometry over them. Its
// owner hands it to the view, which draws it, and reads and saves it through the store.
#pragma once

#include "datagram_store.h"
#include "report_document.h"

namespace kelvaro {

class TReportData {
public:
    TReportData() = default;
    TReportData(const TReportData&) = delete;
    TReportData& operator=(const TReportData&) = delete;

    TDatagramStore& Store() { return FStore; }
    const TDatagramStore& Store() const { return FStore; }
    TReportDocument& Document() { return FDocument; }
    const TReportDocument& Document() const { return FDocument; }

private:
    TDatagramStore FStore;
    TReportDocument FDocument{FStore};
};

}  // namespace kelvaro
