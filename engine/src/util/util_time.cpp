// Calendar arithmetic (proleptic Gregorian, any year) and clocks.
#include <chrono>
#include <ctime>

#include "core/int_math.h"
#include "krv/util.h"

namespace krv {

namespace {

// Converts dates to and from day numbers counted from 1970-01-01, and moves UTC clock readings to
// local time. countDays and parseDate are inverses for valid dates: both count in 400-year eras of
// 146097 days with years that start in March. The two local conversions share one offset lookup,
// made for the moment being converted, so daylight saving is followed.
int daysInMonth(int year, int month) {
    static constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && Util::isLeapYear(year) ? 29 : DAYS_IN_MONTH[month - 1];
}

// Local time offset from UTC, in seconds, at the given UTC second.
long long localOffsetSeconds(long long epochSeconds) {
    std::time_t t = static_cast<std::time_t>(epochSeconds);
    std::tm local{};
    // A failed conversion counts as no offset, which leaves the time in UTC.
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

}  // namespace

bool Util::isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int Util::countDays(int year, int month, int day) {
    // The month must be tested before daysInMonth, which indexes its table with it. INT_MIN is the
    // result for an invalid date.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return INT_MIN;
    // Days from civil: years start on March 1st so that the leap day is last.
    long long y = static_cast<long long>(year) - (month <= 2 ? 1 : 0);
    long long era = floorDiv(y, 400);
    long long yearOfEra = y - era * 400;
    // The division gives the days before a month counted from March: March 0, April 31, May 61.
    long long dayOfYear = (153LL * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the day number of 1970-01-01 counted from March 1st of year 0. That date has era 4
    // and dayOfEra 135080, and 584388 + 135080 - 719468 is 0.
    long long days = era * 146097 + dayOfEra - 719468;
    return (days > INT_MIN && days <= INT_MAX) ? static_cast<int>(days) : INT_MIN;
}

void Util::parseDate(int days, int& year, int& month, int& day) {
    long long z = static_cast<long long>(days) + 719468;
    long long era = floorDiv(z, 146097);
    long long dayOfEra = z - era * 146097;
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

long long Util::getEpochTime() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

long long Util::getNanoEpochTime() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

long long Util::toLocalTimestamp(long long epochMillis) {
    // floorDiv rounds down, so -1 ms falls in second -1, not in second 0.
    return epochMillis + localOffsetSeconds(floorDiv(epochMillis, 1000)) * 1000;
}

long long Util::toLocalNanoTimestamp(long long epochNanos) {
    return epochNanos + localOffsetSeconds(floorDiv(epochNanos, 1000000000LL)) * 1000000000LL;
}

}  // namespace krv
