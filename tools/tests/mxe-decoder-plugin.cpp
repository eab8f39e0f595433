// A plugin for the timeline launcher's tests: "wrongdec" calls itself an audio decoder but takes
// Theora video, and outranks the video decoder, so that a video track gets it.
#include "test-plugin.h"

#include <mrw/mrw.h>

#include <gmodule.h>

#define TEST_TYPE_WRONG_DECODER (test_wrong_decoder_get_type())
G_DECLARE_FINAL_TYPE(TestWrongDecoder, test_wrong_decoder, TEST, WRONG_DECODER, MrwElement)
struct _TestWrongDecoder {
  MrwElement parent_instance;
};
G_DEFINE_TYPE(TestWrongDecoder, test_wrong_decoder, MRW_TYPE_ELEMENT)

static const MrwStaticPadTemplate sink_template = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS, "video/x-theora"};

static void test_wrong_decoder_class_init(TestWrongDecoderClass *klass) {
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Wrong decoder", "Codec/Decoder/Audio",
                                 "An audio decoder that takes video", "The Morwen developers");
  mrw_element_class_add_static_pad_template(MRW_ELEMENT_CLASS(klass), &sink_template);
}

static void test_wrong_decoder_init(TestWrongDecoder *) {}

static gboolean plugin_init(MrwPlugin *plugin) {
  return mrw_element_register(plugin, "wrongdec", MRW_RANK_PRIMARY, TEST_TYPE_WRONG_DECODER);
}

extern "C" G_MODULE_EXPORT const MrwPluginDesc mrw_plugin_desc;
const MrwPluginDesc mrw_plugin_desc =
    test_plugin_desc("mxetest", "Elements for the timeline launcher's tests", plugin_init);
