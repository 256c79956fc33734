/*
 * Fills EventIdTable with EventIdOf for each index from 0 to 52. The catalogue builds its entries
 * with the same function, so both carry identical ids, and entry 0 is 0.
 */
#include "servicelayer/messages/event_messages.h"

// The entries are constant expressions, so the table is fixed at compile time.
#define SL_EV(i) EventIdOf(i)
const uint32_t EventIdTable[kEventIdCount] = {
    SL_EV(0),  SL_EV(1),  SL_EV(2),  SL_EV(3),  SL_EV(4),  SL_EV(5),  SL_EV(6),  SL_EV(7),
    SL_EV(8),  SL_EV(9),  SL_EV(10), SL_EV(11), SL_EV(12), SL_EV(13), SL_EV(14), SL_EV(15),
    SL_EV(16), SL_EV(17), SL_EV(18), SL_EV(19), SL_EV(20), SL_EV(21), SL_EV(22), SL_EV(23),
    SL_EV(24), SL_EV(25), SL_EV(26), SL_EV(27), SL_EV(28), SL_EV(29), SL_EV(30), SL_EV(31),
    SL_EV(32), SL_EV(33), SL_EV(34), SL_EV(35), SL_EV(36), SL_EV(37), SL_EV(38), SL_EV(39),
    SL_EV(40), SL_EV(41), SL_EV(42), SL_EV(43), SL_EV(44), SL_EV(45), SL_EV(46), SL_EV(47),
    SL_EV(48), SL_EV(49), SL_EV(50), SL_EV(51), SL_EV(52),
};
#undef SL_EV
