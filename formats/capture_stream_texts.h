// What the capture stream reader says of damage, shared by its framing (capture_stream.cpp) and
// its records (capture_stream_blocks.cpp). Each text whole, in the window's language; "{}" stands
// for a number or a word, filled in order. Sizes in "Б" (bytes), which needs no plural form.
#pragma once

#include <cstdint>
#include <string>

#include "error_line.h"
#include "format_numbers.h"

namespace kelvaro::stream_texts {

inline constexpr char kEmptyText[] = "поток пуст";
inline constexpr char kNotCaptureText[] = "это не поток pcap или pcapng";
inline constexpr char kShortForHeaderText[] = "поток короче заголовка pcap или pcapng";
inline constexpr char kEndsInHeaderText[] = "поток обрывается внутри заголовка";
inline constexpr char kEndsInRecordText[] = "поток обрывается внутри записи";
inline constexpr char kEndsInBlockText[] = "поток обрывается внутри блока";
inline constexpr char kVersionText[] = "версия {} {}.{} не поддерживается";
inline constexpr char kUnknownByteOrderText[] =
    "заголовок секции pcapng с неизвестным порядком байтов";
inline constexpr char kTooShortText[] = "{} длиной {} Б слишком короткий";
inline constexpr char kRecordTooLongText[] = "запись длиной {} Б больше предела в {} Б";
inline constexpr char kBlockTooLongText[] = "блок длиной {} Б больше предела в {} Б";
inline constexpr char kBlockLengthShortText[] = "длина блока {} Б меньше наименьшей в {} Б";
inline constexpr char kBlockLengthUnalignedText[] = "длина блока {} Б не кратна {}";
inline constexpr char kLengthsDifferText[] = "два поля длины блока не совпадают";
inline constexpr char kTooManyInterfacesText[] = "в секции описано больше {} интерфейсов";
inline constexpr char kUndescribedText[] =
    "{} интерфейса {}, который не описан ни одним блоком интерфейса";
inline constexpr char kOptionsPastEndText[] = "параметры {} выходят за его конец";
inline constexpr char kPacketPastBlockText[] = "блок пакета короче своего пакета";
// The words filled into the texts above.
inline constexpr char kPcapName[] = "pcap";
inline constexpr char kPcapngName[] = "pcapng";
inline constexpr char kSectionHeaderName[] = "заголовок секции pcapng";
inline constexpr char kInterfaceBlockName[] = "блок интерфейса";
inline constexpr char kStatisticsBlockName[] = "блок статистики";
inline constexpr char kPacketBlockName[] = "блок пакета";
inline constexpr char kOfInterfaceBlock[] = "блока интерфейса";
inline constexpr char kOfStatisticsBlock[] = "блока статистики";
inline constexpr char kPacketName[] = "пакет";
inline constexpr char kStatisticsName[] = "статистика";

inline std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

// A pcap record or a packet block whose packet is longer than any reader takes.
inline std::string TooLongText(std::uint64_t size) {
    return FilledText(kRecordTooLongText, {Number(size), Number(format::kMaxSnapLength)});
}

}  // namespace kelvaro::stream_texts
