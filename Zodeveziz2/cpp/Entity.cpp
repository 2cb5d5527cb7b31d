// Typed UEI access to one entity of a module.
#include "Entity.h"

namespace Vazizori {
namespace Vuviridor {

// Holds the entity's place: the module whose link carries its traffic, plus its entity class and
// index. EntityClass forwards every call to it and keeps only a pointer.
struct EntityClass::impl {
    explicit impl(EntityClass& owner_) : owner(owner_) {}
    // No module yet means no link, which every caller turns into aErrResource.
    Link* link() const { return module ? module->getLink() : nullptr; }
    // Assumes a module is set; callers reach it only after link() returned non-null, which
    // requires one.
    uint8_t address() const { return module->getModuleAddress(); }
    // Fills the addressing fields of a request record.
    void address(uei* record, uint8_t option, uint8_t index_) const {
        record->module = address();
        record->command = entityClass;
        record->option = option;
        record->specifier = index_;
    }
    aErr exchange(uei* record, uint8_t option, uint8_t replyOption, const uint8_t* subindex);

    EntityClass& owner;
    Module* module = nullptr;
    uint8_t entityClass = 0;
    uint8_t index = 0;
};

namespace {
bool sErrorReply(const uei& record) {
    return (record.specifier & aUEI_ERROR) != 0;
}
} // namespace

// Sends the request in *record (type and value set by the caller) and waits for
// the reply keyed by replyOption; the reply is decoded into *record.
aErr EntityClass::impl::exchange(uei* record, uint8_t option, uint8_t replyOption,
                                 const uint8_t* subindex) {
    Link* l = link();
    if (l == nullptr) return aErrResource;
    // The request goes out with the request marker added to the index in the specifier field.
    address(record, option, index | aUEI_REQUEST);
    // With a subindex, the link sends it alongside the value; without one, the record goes alone.
    aErr error = subindex ? l->sendUEI(*record, *subindex) : l->sendUEI(*record);
    if (error != aErrNone) return error;
    // A get reply brings its own type; one without a value must not leave the
    // request's subindex looking like a value.
    if (option & aUEI_GET) record->type = ueiVoid;
    // Re-addresses the record with the reply option and the bare index, so it reads as the reply
    // it waits for.
    address(record, replyOption, index);
    error = l->receiveUEI(record->module, entityClass, replyOption, index, record);
    if (error != aErrNone) return error;
    // An error reply carries the module's error code in its value, and that code becomes the
    // return.
    return sErrorReply(*record) ? static_cast<aErr>(record->value.error) : aErrNone;
}

// Owns impl. init must be called before any traffic; otherwise link() stays null and calls return
// aErrResource.
EntityClass::EntityClass() : state(new impl(*this)) {}

EntityClass::~EntityClass() {
    delete state;
}

// May be called again to point the entity at another module, class or index.
void EntityClass::init(Module* module, uint8_t entityClass, uint8_t index) {
    state->module = module;
    state->entityClass = entityClass;
    state->index = index;
}

uint8_t EntityClass::getIndex() const {
    return state->index;
}

aErr EntityClass::sendPacket(uint8_t command, size_t length, const uint8_t* data) {
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    return l->sendPacket(state->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, size_t* length, uint8_t* buffer) {
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    return l->receivePacket(state->address(), match, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* value) {
    if (value == nullptr) return aErrParam;
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    // A ueiByte request carries its subindex in byteVal; any other type asks with subindex 0.
    uint8_t subindex = value->type == ueiByte ? value->value.byteVal : 0;
    uint32_t streamed = 0;
    aErr error = l->getStreamValue(state->address(), state->entityClass, option, state->index,
                                   subindex, &streamed);
    // Any result but aErrNotFound means the link holds a streamed value for this entity. That
    // value is returned as an int, together with the link's status (aErrStreamStale among them),
    // without asking the module.
    if (error != aErrNotFound) {
        value->type = ueiInt;
        value->value.intVal = streamed;
        return error;
    }
    // Without a stream the module is asked: the request option gains the get flag, and the reply
    // comes back under the plain option.
    return state->exchange(value, option | aUEI_GET, option, nullptr);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    return l->enableStream(state->address(), state->entityClass, 0xFF, state->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* reference) {
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    return l->registerStreamCallback(state->address(), state->entityClass, option, state->index,
                                     enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* filled) {
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    return l->getStreamStatus(state->address(), state->entityClass, 0xFF, state->index, 0xFF,
                              entries, capacity, filled);
}

aErr EntityClass::setUEI(uint8_t option, uei* value) {
    if (value == nullptr) return aErrParam;
    // Set requests carry the set flag and their replies the set-reply flag, both added to the
    // option.
    return state->exchange(value, option | aUEI_SET, option | aUEI_SET_REPLY, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
    if (value == nullptr) return aErrParam;
    return state->exchange(value, option | aUEI_SET, option | aUEI_SET_REPLY, &subindex);
}

aErr EntityClass::callUEI(uint8_t option) {
    // A call is a set with no value.
    uei record = {};
    record.type = ueiVoid;
    return setUEI(option, &record);
}

aErr EntityClass::setScalar(uint8_t option, int32_t type, uint32_t value, const uint8_t* subindex) {
    uei record = {};
    record.type = type;
    // The value is narrowed to the type's width, so setScalar with ueiByte and 0x1234 sends 0x34.
    if (type == ueiByte)
        record.value.byteVal = static_cast<uint8_t>(value);
    else if (type == ueiShort)
        record.value.shortVal = static_cast<uint16_t>(value);
    else
        record.value.intVal = value;
    return subindex ? setUEI(option, *subindex, &record) : setUEI(option, &record);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return setScalar(option, ueiByte, value, nullptr);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return setScalar(option, ueiShort, value, nullptr);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return setScalar(option, ueiInt, value, nullptr);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return setScalar(option, ueiByte, value, &subindex);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return setScalar(option, ueiShort, value, &subindex);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return setScalar(option, ueiInt, value, &subindex);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    // A null pointer is allowed only with length 0, which sends an empty byte string.
    if (data == nullptr && length > 0) return aErrParam;
    uei record = {};
    record.type = ueiBytes;
    record.value.bytes.data = data;
    record.value.bytes.length = length;
    return setUEI(option, &record);
}

template <typename T> aErr EntityClass::getScalar(uint8_t option, const uei& request, T* value) {
    if (value == nullptr) return aErrParam;
    uei record = request;
    aErr error = getUEI(option, &record);
    // A stale streamed value is still stored, and aErrStreamStale is returned with it so the
    // caller can tell.
    if (error != aErrNone && error != aErrStreamStale) return error;
    // Whatever width the reply has is cast to T: a 32-bit reply read through getUEI8 keeps only
    // its low byte.
    switch (record.type) {
    case ueiByte:
        *value = static_cast<T>(record.value.byteVal);
        break;
    case ueiShort:
        *value = static_cast<T>(record.value.shortVal);
        break;
    case ueiInt:
        *value = static_cast<T>(record.value.intVal);
        break;
    default:
        // A reply without a value of its own carries nothing to store.
        return aErrSize;
    }
    return error;
}

namespace {
// A request with no subindex, for which getUEI asks with subindex 0.
uei sGetRecord() {
    uei record = {};
    record.type = ueiVoid;
    return record;
}
// The subindex travels as a byte value, which getUEI reads back out.
uei sGetRecord(uint8_t subindex) {
    uei record = {};
    record.type = ueiByte;
    record.value.byteVal = subindex;
    return record;
}
} // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return getScalar(option, sGetRecord(), value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return getScalar(option, sGetRecord(), value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return getScalar(option, sGetRecord(), value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return getScalar(option, sGetRecord(subindex), value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return getScalar(option, sGetRecord(subindex), value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return getScalar(option, sGetRecord(subindex), value);
}

// Sends nothing: it waits for a reply under this option and index and stores its value as a 32-bit
// int.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (value == nullptr) return aErrParam;
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    uei record = {};
    state->address(&record, option, state->index);
    aErr error = l->receiveUEI(record.module, state->entityClass, option, state->index, &record);
    if (error != aErrNone) return error;
    // An error reply returns the module's error code and leaves *value untouched.
    if (sErrorReply(record)) return record.value.error;
    *value = record.value.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    // Drops packets already queued for this entity and option, so a later receive does not pick up
    // an old one.
    return l->dropMatchingUEIPackets(state->address(), state->entityClass, option, state->index);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t bufferLength,
                              size_t* received) {
    if (buffer == nullptr || received == nullptr || bufferLength == 0) return aErrParam;
    *received = 0;
    Link* l = state->link();
    if (l == nullptr) return aErrResource;
    uei request = {};
    request.type = ueiVoid;
    // One get request starts the transfer; the replies that follow are gathered below in as many
    // rounds as the continue flag asks for.
    state->address(&request, option | aUEI_GET, state->index | aUEI_REQUEST);
    aErr error = l->sendUEI(request);
    if (error != aErrNone) return error;

    uint64_t count = 0;
    uei key = {};
    key.type = ueiVoid; // the receiver arrangement is not a byte string to send
    state->address(&key, option, state->index);
    // The receiver fields give the filter the destination buffer, its capacity, the sequence
    // number expected and the counter that *received is read from.
    key.value.receiver.writePtr = buffer;
    key.value.receiver.sequence = 0;
    key.value.receiver.continueFlag = 0;
    key.value.receiver.capacity = bufferLength;
    key.value.receiver.count = &count;
    for (;;) {
        error = l->receiveUEI(key.module, state->entityClass, option, state->index, &key,
                              aUEI_BytesReplyFilter);
        *received = static_cast<size_t>(count);
        if (error != aErrNone) return error;
        if (sErrorReply(key)) return key.value.error;
        // A chunk without the continue flag ends the transfer.
        if (!key.value.receiver.continueFlag) return aErrNone;
        // Each further chunk must carry the next sequence number, wrapping within
        // aUEI_BYTES_SEQMASK.
        key.value.receiver.sequence = (key.value.receiver.sequence + 1) & aUEI_BYTES_SEQMASK;
    }
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
    if (count == nullptr || unit == 0) return aErrParam;
    // Turns a byte count into a count of units: 12 bytes of 4-byte units gives 3, while 10 bytes
    // gives aErrMemory and leaves *count as it was.
    if (*count % unit != 0) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

} // namespace Vuviridor
} // namespace Vazizori
