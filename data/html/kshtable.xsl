<?xml version="1.0" encoding="UTF-8"?>
<!-- Renders a result document (a query-string answer or a SOAP answer) as HTML tables: one table
     per TABLE element with the column names as headers, one row per ROW (or per Situation of an
     events answer); errors and SOAP faults as a message with their detail. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="yes"/>

<xsl:template match="/">
  <html>
  <head>
    <meta name="viewport" content="width=device-width, initial-scale=1"/>
    <title>Result</title>
    <link rel="icon" href="data:,"/>
    <link rel="stylesheet" href="kshstyle.css"/>
  </head>
  <body>
    <h1>Result</h1>
    <xsl:for-each select="//*[local-name()='Fault']">
      <div role="alert">
        <xsl:value-of select="*[local-name()='faultstring']"/>
        <xsl:if test="normalize-space(*[local-name()='detail'])">
          <xsl:text>: </xsl:text><xsl:value-of select="*[local-name()='detail']"/>
        </xsl:if>
      </div>
    </xsl:for-each>
    <xsl:for-each select="//*[local-name()='error']">
      <div role="alert"><xsl:value-of select="."/></div>
    </xsl:for-each>
    <xsl:apply-templates select="//*[local-name()='TABLE']"/>
    <xsl:if test="not(//*[local-name()='TABLE']) and not(//*[local-name()='error' or local-name()='Fault'])">
      <p>No result.</p>
    </xsl:if>
  </body>
  </html>
</xsl:template>

<xsl:template match="*[local-name()='TABLE']">
  <xsl:variable name="rows" select="*[local-name()='DATA']/*[local-name()='ROW']"/>
  <xsl:variable name="events" select="*[local-name()='DATA']/*[local-name()='Situation']"/>
  <h2>
    <xsl:value-of select="@name"/>
    <xsl:if test="normalize-space(*[local-name()='OBJECT'])"> (<xsl:value-of select="*[local-name()='OBJECT']"/>)</xsl:if>
    <xsl:if test="@handle">, handle <xsl:value-of select="@handle"/></xsl:if>
  </h2>
  <xsl:choose>
    <xsl:when test="$rows">
      <div class="tablewrap"><table>
        <thead><tr>
          <xsl:for-each select="$rows[1]/*">
            <th scope="col"><xsl:value-of select="local-name()"/></th>
          </xsl:for-each>
        </tr></thead>
        <tbody>
          <xsl:for-each select="$rows">
            <tr>
              <xsl:for-each select="*">
                <td>
                  <xsl:if test="@dt='number'"><xsl:attribute name="class">number</xsl:attribute></xsl:if>
                  <xsl:value-of select="."/>
                </td>
              </xsl:for-each>
            </tr>
          </xsl:for-each>
        </tbody>
      </table></div>
      <p class="summary">Rows: <xsl:value-of select="count($rows)"/></p>
    </xsl:when>
    <xsl:when test="$events">
      <div class="tablewrap"><table>
        <thead><tr>
          <xsl:for-each select="$events[1]/@*">
            <th scope="col"><xsl:value-of select="local-name()"/></th>
          </xsl:for-each>
          <th scope="col">MO</th>
        </tr></thead>
        <tbody>
          <xsl:for-each select="$events">
            <tr>
              <xsl:for-each select="@*"><td><xsl:value-of select="."/></td></xsl:for-each>
              <td>
                <xsl:for-each select="*[local-name()='MO']">
                  <xsl:if test="position() &gt; 1">, </xsl:if>
                  <xsl:value-of select="@name"/> (<xsl:value-of select="@state"/>)
                </xsl:for-each>
              </td>
            </tr>
          </xsl:for-each>
        </tbody>
      </table></div>
      <p class="summary">Events: <xsl:value-of select="count($events)"/></p>
    </xsl:when>
    <xsl:otherwise><p>No rows.</p></xsl:otherwise>
  </xsl:choose>
</xsl:template>
</xsl:stylesheet>
