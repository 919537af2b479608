// The records as this build lays them out, against the host's table: on a
// 32-bit target every record, elsewhere those without pointers.
#include <gtest/gtest.h>

#include <string>

#include "abi/host_layout.h"

namespace {

using kenelec::host_layout::Field;
using kenelec::host_layout::HostLayoutApplies;
using kenelec::host_layout::kFields;
using kenelec::host_layout::kRecords;
using kenelec::host_layout::Record;

const Record& RecordOf(const Field& field) {
    for (const Record& record : kRecords) {
        if (record.name == field.record) return record;
    }
    ADD_FAILURE() << field.record << " has fields but no size in the table";
    return kRecords[0];
}

// The bytes the host gives a field: up to the next field, or the record's end.
std::size_t HostWidth(std::size_t index) {
    const Field& field = kFields[index];
    const bool last = index + 1 == std::size(kFields) || kFields[index + 1].record != field.record;
    const std::size_t end = last ? RecordOf(field).host_size : kFields[index + 1].host_offset;
    return end - field.host_offset;
}

TEST(HostLayout, TableNamesEveryRecordTheHostShares) {
    std::string names;
    for (const Record& record : kRecords) names += std::string(record.name) + " ";
    EXPECT_EQ(names,
              "MoxRequest ChannelRecord PortSettings LineParams OpenBlock ChangeBlock DriverInfo AddressBlock "
              "ReadResult ReadBlock ");
}

TEST(HostLayout, RecordSizesAndFieldOffsetsAreTheHosts) {
    for (const Record& record : kRecords) {
        if (HostLayoutApplies(record.pointers)) {
            EXPECT_EQ(record.size, record.host_size) << record.name;
        }
    }
    for (const Field& field : kFields) {
        if (HostLayoutApplies(RecordOf(field).pointers)) {
            EXPECT_EQ(field.offset, field.host_offset) << field.record << "." << field.name;
        }
    }
}

// A field narrower than the host's slot would leave padding that the offsets
// alone do not show, and one wider would spill into the next field.
TEST(HostLayout, EveryFieldFillsItsHostSlot) {
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const Field& field = kFields[i];
        if (i == 0 || kFields[i - 1].record != field.record) {
            EXPECT_EQ(field.host_offset, 0u) << field.record << " starts with " << field.name;
        }
        if (HostLayoutApplies(RecordOf(field).pointers)) {
            EXPECT_EQ(field.size, HostWidth(i)) << field.record << "." << field.name;
        }
    }
}

}  // namespace
